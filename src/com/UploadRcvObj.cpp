/*
 * Receives an HTTP upload inside an ASP page and exposes the result through COM. OnStartPage
 * collects the page's built-in objects, Consume checks and reads the request body and hands it to
 * the engine, and OnEndPage lets the page objects go. Consume works only between those two calls;
 * the getters afterwards ask the engine for files, parameters and error text. The body sits in a
 * shared buffer that the engine's in-memory files may also hold, which decides whether it can be
 * grown in place.
 */
#include "com/UploadRcvObj.h"

#include <new>
#include <string>

#include "com/ComOut.h"
#include "com/VariantConvert.h"
#include "com/XStringCom.h"

namespace {

// The body is asked for in pieces of this size, so that no more than one piece is held
// twice (as the Request's array and in the body buffer).
const DWORD kReadPiece = 1u << 20;

using comout::longOut;
using comout::textOut;

// The caller's pointer is cleared before Release, so code that runs during the release cannot
// reach the old object through it. Null is skipped, which makes repeated calls harmless.
template <class T>
void releaseAndClear(T*& p) {
  if (p != nullptr) {
    T* q = p;
    p = nullptr;
    q->Release();
  }
}

}  // namespace

UploadRcvObj::UploadRcvObj() = default;

// Covers an object destroyed without OnEndPage; after OnEndPage the pointers are null and nothing
// happens here.
UploadRcvObj::~UploadRcvObj() {
  releaseAndClear(m_application);
  releaseAndClear(m_server);
  releaseAndClear(m_session);
  releaseAndClear(m_response);
  releaseAndClear(m_request);
}

void UploadRcvObj::releasePageObjects() {
  releaseAndClear(m_request);
  releaseAndClear(m_response);
  releaseAndClear(m_server);
  releaseAndClear(m_session);
  releaseAndClear(m_application);
}

// All or nothing: the five objects are gathered in locals and stored only once every one has been
// obtained. After a failure the members are null, because the earlier page's objects have already
// been released.
HRESULT UploadRcvObj::OnStartPage(IUnknown* piUnk) {
  if (piUnk == nullptr) return E_POINTER;
  IScriptingContext* context = nullptr;
  HRESULT hr = piUnk->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(&context));
  if (FAILED(hr)) return hr;
  if (context == nullptr) return E_POINTER;

  // A page may start again: what an earlier start left goes first.
  releasePageObjects();
  IRequest* request = nullptr;
  IResponse* response = nullptr;
  IServer* server = nullptr;
  ISessionObject* session = nullptr;
  IApplicationObject* application = nullptr;
  // The chain stops at the first failure with its code in hr. Pointers not yet asked for are still
  // null, so the cleanup can run over all five.
  if (FAILED(hr = context->get_Request(&request)) || FAILED(hr = context->get_Response(&response)) ||
      FAILED(hr = context->get_Server(&server)) || FAILED(hr = context->get_Session(&session)) ||
      FAILED(hr = context->get_Application(&application))) {
    releaseAndClear(request);
    releaseAndClear(response);
    releaseAndClear(server);
    releaseAndClear(session);
    releaseAndClear(application);
    context->Release();
    return hr;
  }
  // The references obtained above pass to the members without an AddRef; only the context's own
  // reference is given back.
  m_request = request;
  m_response = response;
  m_server = server;
  m_session = session;
  m_application = application;
  m_pageStarted = true;
  context->Release();
  return S_OK;
}

HRESULT UploadRcvObj::OnEndPage() {
  m_pageStarted = false;
  releasePageObjects();
  return S_OK;
}

// Returns a buffer with room for capacity bytes that holds the body so far, or null when memory
// runs out. A sole owner grows the buffer in place. If something else shares it, the bytes are
// copied to a new buffer, so that files pointing into the old one keep their data. m_requestBody
// is replaced only after the new buffer has its space.
DataBuffer* UploadRcvObj::bodyToGrow(uint32_t capacity) {
  if (m_requestBody && m_requestBody.use_count() == 1)
    return m_requestBody->ensureCapacity(capacity) ? m_requestBody.get() : nullptr;
  std::shared_ptr<DataBuffer> fresh(new (std::nothrow) DataBuffer());
  if (!fresh) return nullptr;
  if (!fresh->ensureCapacity(capacity)) return nullptr;
  if (m_requestBody) fresh->append(m_requestBody->getData(), m_requestBody->getSize());
  m_requestBody = std::move(fresh);
  return m_requestBody.get();
}

// Appends total bytes to whatever the body already holds, and returns true only if exactly that
// many arrived with no failed read. Each failure is logged under Consume.
bool UploadRcvObj::readBody(DWORD total) {
  const uint32_t start = m_requestBody ? m_requestBody->getSize() : 0;
  // Tests the sum without computing it, since start + total could wrap at 32 bits: with start
  // 0x80000000, a total of 0x80000000 exceeds the remaining 0x7FFFFFFF and is refused.
  if (total > 0xFFFFFFFFu - start) {
    m_engine.logMethodEntry("Consume", kComponentActiveX);
    m_engine.getLog().logError("The request body does not fit in memory.");
    m_engine.getLog().logDataInt64("TotalBytes", total);
    m_engine.logMethodExit(false);
    return false;
  }
  // One block for the whole body up front: no regrowth while it arrives.
  DataBuffer* body = bodyToGrow(start + total);
  if (body == nullptr) {
    m_engine.logMethodEntry("Consume", kComponentActiveX);
    m_engine.getLog().logError("Out of memory for the request body.");
    m_engine.getLog().logDataInt64("TotalBytes", total);
    m_engine.logMethodExit(false);
    return false;
  }
  DWORD got = 0;
  HRESULT failure = S_OK;
  while (got < total) {
    VARIANT count;
    VARIANT bytes;
    VariantInit(&count);
    VariantInit(&bytes);
    count.vt = VT_I4;
    // The last piece is the remainder: 2,500,000 bytes are asked for as 1,048,576, 1,048,576 and
    // 402,848.
    const DWORD want = total - got < kReadPiece ? total - got : kReadPiece;
    count.lVal = static_cast<LONG>(want);
    const HRESULT hr = m_request->BinaryRead(&count, &bytes);
    // Progress is measured by how much the buffer grew, not by the count BinaryRead hands back. A
    // read may bring less than was asked for; the loop then asks for the rest.
    const uint32_t before = body->getSize();
    variantToDataBuffer(*body, bytes, 0);
    VariantClear(&bytes);
    VariantClear(&count);
    const uint32_t came = body->getSize() - before;
    got += came;
    if (FAILED(hr)) {
      failure = hr;
      break;
    }
    if (came == 0) break;  // the request has nothing more
  }
  if (got == total && SUCCEEDED(failure)) return true;

  // A short body would be parsed as a complete one: truncated files passed off as whole.
  // The bytes that did come stay in the buffer, as every read's do.
  m_engine.logMethodEntry("Consume", kComponentActiveX);
  LogBase& log = m_engine.getLog();
  if (FAILED(failure)) {
    log.logError("Request.BinaryRead failed.");
    log.logDataHex("hresult", static_cast<uint32_t>(failure));
  } else {
    log.logError("Request.BinaryRead delivered fewer bytes than Request.TotalBytes.");
  }
  log.logDataInt64("TotalBytes", total);
  log.logDataInt64("bytesRead", got);
  m_engine.logMethodExit(false);
  return false;
}

// Calling outside a page or without a result pointer gives E_POINTER. A refused or failed upload
// returns S_OK with success 0, so a script tests the result instead of handling an error. The
// cheap checks on size and type come before the read.
HRESULT UploadRcvObj::Consume(LONG* success) {
  if (!m_pageStarted || m_request == nullptr) return E_POINTER;
  if (success == nullptr) return E_POINTER;
  LONG totalBytes = 0;
  m_request->get_TotalBytes(&totalBytes);
  const DWORD total = static_cast<DWORD>(totalBytes);
  // A limit of 0 means none. The size is rounded down to whole KB: with a limit of 100, 103,423
  // bytes count as 100 and pass, while 103,424 count as 101 and are refused.
  const DWORD limit = m_engine.SizeLimitKB;
  // Refused before a byte of it is read.
  if (limit != 0 && (total >> 10) > limit) {
    m_engine.reportUploadTooLarge(totalBytes);
    *success = 0;
    return S_OK;
  }
  // A body of a type the engine does not read is refused before it is read.
  std::string contentType;
  // If the lookup fails or yields no string, contentType stays empty and the engine decides on
  // that.
  VARIANT ct;
  VariantInit(&ct);
  BSTR name = ZvSysAllocStringUtf8("CONTENT_TYPE");
  if (name != nullptr && SUCCEEDED(m_request->get_ServerVariables(name, &ct)) && ct.vt == VT_BSTR)
    ZvBstrToUtf8(ct.bstrVal, contentType);
  VariantClear(&ct);
  SysFreeString(name);
  if (!m_engine.contentTypeAccepted(contentType.c_str())) {
    *success = 0;
    return S_OK;
  }
  if (total == 0) {
    *success = 0;
    return S_OK;
  }
  if (!readBody(total)) {
    *success = 0;
    return S_OK;
  }
  // In-memory files point into the body rather than copying it.
  *success = m_engine.ConsumeShared(m_requestBody, contentType.c_str()) ? 1 : 0;
  return S_OK;
}

HRESULT UploadRcvObj::get_UploadDir(BSTR* pVal) {
  XStringCom s;
  s.copyFrom(m_engine.UploadDir);
  return textOut(s, pVal);
}

HRESULT UploadRcvObj::put_UploadDir(BSTR newVal) {
  XStringCom s;
  s.setFromBstr(newVal);
  m_engine.UploadDir.copyFrom(s);
  return S_OK;
}

HRESULT UploadRcvObj::get_NumFilesReceived(LONG* pVal) { return longOut(m_engine.get_NumFilesReceived(), pVal); }

HRESULT UploadRcvObj::GetFilename(LONG index, BSTR* filename) {
  XStringCom s;
  m_engine.GetFilename(index, s);
  return textOut(s, filename);
}

HRESULT UploadRcvObj::GetFileData(LONG index, VARIANT* fileData) {
  if (fileData == nullptr) return E_POINTER;
  DataBuffer data;
  m_engine.GetFileData(index, data);
  dataBufferToVariantMove(data, fileData);  // the fresh copy becomes the array
  return S_OK;
}

HRESULT UploadRcvObj::GetFileSize(LONG index, LONG* fileSize) {
  return longOut(static_cast<LONG>(m_engine.GetFileSize(index)), fileSize);
}

HRESULT UploadRcvObj::get_SizeLimitKB(LONG* pVal) { return longOut(static_cast<LONG>(m_engine.SizeLimitKB), pVal); }

HRESULT UploadRcvObj::put_SizeLimitKB(LONG newVal) {
  m_engine.SizeLimitKB = static_cast<DWORD>(newVal);
  return S_OK;
}

HRESULT UploadRcvObj::get_NumParams(LONG* pVal) { return longOut(m_engine.get_NumParams(), pVal); }

HRESULT UploadRcvObj::GetParam(BSTR name, BSTR* value) {
  XStringCom n, v;
  n.setFromBstr(name);
  m_engine.GetParam(n, v);
  return textOut(v, value);
}

HRESULT UploadRcvObj::GetParamName(LONG index, BSTR* name) {
  XStringCom s;
  m_engine.GetParamName(index, s);
  return textOut(s, name);
}

HRESULT UploadRcvObj::GetParamValue(LONG index, BSTR* value) {
  XStringCom s;
  m_engine.GetParamValue(index, s);
  return textOut(s, value);
}

HRESULT UploadRcvObj::get_LastErrorText(BSTR* pVal) { return comout::lastErrorText(m_engine, pVal); }

HRESULT UploadRcvObj::get_LastErrorHtml(BSTR* pVal) { return comout::lastErrorHtml(m_engine, pVal); }

HRESULT UploadRcvObj::get_LastErrorXml(BSTR* pVal) { return comout::lastErrorXml(m_engine, pVal); }

HRESULT UploadRcvObj::SaveLastError(BSTR filename, LONG* success) {
  return comout::saveLastError(m_engine, filename, success);
}

HRESULT UploadRcvObj::get_IdleTimeoutMs(LONG* pVal) {
  return longOut(static_cast<LONG>(m_engine.IdleTimeoutMs), pVal);
}

HRESULT UploadRcvObj::put_IdleTimeoutMs(LONG newVal) {
  m_engine.IdleTimeoutMs = static_cast<DWORD>(newVal);
  return S_OK;
}

HRESULT UploadRcvObj::get_SaveToUploadDir(LONG* pVal) { return longOut(m_engine.SaveToUploadDir ? 1 : 0, pVal); }

// Any non-zero value switches it on, so script True, which converts to -1, reads back as 1.
HRESULT UploadRcvObj::put_SaveToUploadDir(LONG newVal) {
  m_engine.SaveToUploadDir = newVal != 0;
  return S_OK;
}
