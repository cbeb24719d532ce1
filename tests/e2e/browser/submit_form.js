// Submits an HTML form with text fields and file inputs from Debian's chromium, headless,
// to the given URL and prints what the page shows afterwards (the server's answer).
//
//   node submit_form.js CHROMIUM URL FILE1 [FILE2 ...]
//
// Each file goes into a file input of its own (named file1, file2, ...); the text
// fields are "title" (non-ASCII), "note" (two lines) and 'say "hi"' (a quote-bearing name).
const fs = require("fs");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

async function main() {
  const [chromium, url, ...files] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-chromium-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
  ];
  // The sandbox cannot start as root; everyone else keeps it.
  if (typeof process.geteuid === "function" && process.geteuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    const inputs = files.map((_, i) => `<input type="file" name="file${i + 1}">`).join("\n");
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><form method="post" enctype="multipart/form-data" action="${url}">
       <input name="title" value="Grüße 世界"><textarea name="note">line one\nline two</textarea>
       <input name="say &quot;hi&quot;" value="quoted field">${inputs}</form>`,
    );
    for (let i = 0; i < files.length; ++i) {
      const input = await page.$(`input[name=file${i + 1}]`);
      await input.uploadFile(files[i]);
    }
    await Promise.all([page.waitForNavigation({ timeout: 60000 }), page.$eval("form", (f) => f.submit())]);
    const text = await page.evaluate(() => document.body.innerText);
    process.stdout.write(text);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
