// Submits the example form page (examples/upload-form.html) from Debian's chromium,
// headless, to the given URL and prints what the page shows afterwards (the server's
// answer).
//
//   node submit_form.js CHROMIUM URL FILE1 [FILE2 ...]
//
// The files all go into the page's file input ("file", multiple); the text fields are
// "title" (non-ASCII), "note" (two lines) and one added with a quote-bearing name
// ('say "hi"').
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
    const form = path.join(__dirname, "..", "..", "..", "examples", "upload-form.html");
    await page.goto("file://" + form);
    await page.$eval(
      "form",
      (f, action) => {
        f.action = action;
        f.elements.title.value = "Grüße 世界";
        f.elements.note.value = "line one\nline two";
        const quoted = document.createElement("input");
        quoted.name = 'say "hi"';
        quoted.value = "quoted field";
        f.appendChild(quoted);
      },
      url,
    );
    const input = await page.$("input[type=file][name=file]");
    await input.uploadFile(...files);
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
