/*
 * Implements a seekable byte stream whose storage is a global memory block. Reads, writes and
 * copies lock the block just for the transfer and move one shared position. Growth goes through a
 * single resize step that keeps the logical size apart from the block's capacity and zero-fills
 * newly exposed bytes. The reference count is atomic, but size and position have no lock, so
 * callers must serialise their use of a stream. A private interface identifier lets a stream be
 * recognised later so its block can be handed back.
 */
#include "platform/com/ComStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

const ULONGLONG kMaxSize = 0x7FFFFFFFu;

// Identifies our own streams for GetHGlobalFromStream.
inline constexpr IID IID_ZvGlobalStream = {
    0x5A560001, 0x7C1E, 0x4B2A, {0x9D, 0x41, 0x6E, 0x2F, 0x0B, 0x73, 0x11, 0xC8}};

class GlobalStream final : public IStream {
 public:
  // The count starts at one, so the creator already owns a reference and must not add another.
  GlobalStream(HGLOBAL block, bool deleteOnRelease)
      : block_(block), deleteOnRelease_(deleteOnRelease), size_(GlobalSize(block)) {}
  ~GlobalStream() {
    if (deleteOnRelease_) GlobalFree(block_);
  }
  HGLOBAL block() const { return block_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // Every accepted identifier yields the same IStream pointer; GetHGlobalFromStream depends on
    // this when it casts back to the concrete class.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream) ||
        IsEqualIID(riid, IID_ZvGlobalStream)) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    // A short read is a success: with size 10 and position 8, a request for 5 bytes returns 2. At
    // or past the end it returns S_OK with a count of 0, so callers must check the count.
    ULONGLONG n = position_ >= size_ ? 0 : std::min<ULONGLONG>(cb, size_ - position_);
    if (n != 0) {
      BYTE* data = static_cast<BYTE*>(GlobalLock(block_));
      std::memcpy(pv, data + position_, static_cast<size_t>(n));
      GlobalUnlock(block_);
    }
    position_ += n;
    if (read != nullptr) *read = static_cast<ULONG>(n);
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    ULONGLONG end = position_ + cb;
    if (end > kMaxSize) return STG_E_MEDIUMFULL;
    // Writing after a seek past the end fills the gap with zeros: with size 10 and position 20,
    // writing 5 bytes grows the stream to 25 and clears bytes 10 to 24 before the copy. If growth
    // fails, size and position are unchanged.
    if (end > size_) {
      HRESULT hr = resize(end);
      if (FAILED(hr)) return hr;
    }
    BYTE* data = static_cast<BYTE*>(GlobalLock(block_));
    std::memcpy(data + position_, pv, cb);
    GlobalUnlock(block_);
    position_ = end;
    if (written != nullptr) *written = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    long long base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(position_); break;
      case STREAM_SEEK_END: base = static_cast<long long>(size_); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    long long target = base + move.QuadPart;
    if ((move.QuadPart < 0 && target > base) || target < 0) return STG_E_INVALIDFUNCTION;
    // A position beyond the end is accepted without growing the stream; only a later write does
    // that. A refused seek leaves the position as it was.
    position_ = static_cast<ULONGLONG>(target);
    if (newPosition != nullptr) newPosition->QuadPart = position_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    if (newSize.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
    return resize(newSize.QuadPart);
  }

  HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* readOut, ULARGE_INTEGER* writtenOut) override {
    if (to == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG read = 0, written = 0;
    ULONGLONG n = position_ >= size_ ? 0 : std::min<ULONGLONG>(cb.QuadPart, size_ - position_);
    HRESULT hr = S_OK;
    if (n != 0) {
      BYTE* data = static_cast<BYTE*>(GlobalLock(block_));
      ULONG w = 0;
      // The target reads straight from the locked block, without an intermediate buffer. The count
      // fits a ULONG because it is limited by the stream size, which never passes kMaxSize.
      hr = to->Write(data + position_, static_cast<ULONG>(n), &w);
      GlobalUnlock(block_);
      read = n;
      written = w;
      position_ += n;
    }
    if (readOut != nullptr) readOut->QuadPart = read;
    if (writtenOut != nullptr) writtenOut->QuadPart = written;
    return hr;
  }

  // Writes go directly to the block, so there is nothing to commit, and Revert undoes nothing.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    // The flags are ignored and the name stays null, so the caller has no text to free.
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  HRESULT resize(ULONGLONG size) {
    SIZE_T capacity = GlobalSize(block_);
    if (size > capacity) {
      // Doubling keeps runs of small writes from reallocating each time: capacity 100 and a needed
      // size of 120 asks for 200, then for exactly 120 if that fails.
      ULONGLONG grown = std::max<ULONGLONG>(size, std::min<ULONGLONG>(kMaxSize, ULONGLONG(capacity) * 2));
      if (GlobalReAlloc(block_, static_cast<SIZE_T>(grown), 0) == nullptr &&
          GlobalReAlloc(block_, static_cast<SIZE_T>(size), 0) == nullptr)
        return STG_E_MEDIUMFULL;
    }
    // Shrinking keeps the block and its old bytes, so regrowth must clear them: going from 120 to
    // 40 and then to 100 zeroes bytes 40 to 99.
    if (size > size_) {
      BYTE* data = static_cast<BYTE*>(GlobalLock(block_));
      std::memset(data + size_, 0, static_cast<size_t>(size - size_));
      GlobalUnlock(block_);
    }
    size_ = size;
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  HGLOBAL block_;
  bool deleteOnRelease_;
  ULONGLONG size_;
  ULONGLONG position_ = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, LPSTREAM* stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  bool own = false;
  if (block == nullptr) {
    block = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (block == nullptr) return E_OUTOFMEMORY;
    own = true;
  } else if (GlobalLock(block) == nullptr) {
    return E_INVALIDARG;
  } else {
    GlobalUnlock(block);
  }
  GlobalStream* s = new (std::nothrow) GlobalStream(block, deleteOnRelease != FALSE);
  if (s == nullptr) {
    // Only a block allocated here is freed on failure; one passed in still belongs to the caller,
    // whatever deleteOnRelease says.
    if (own) GlobalFree(block);
    return E_OUTOFMEMORY;
  }
  *stream = s;
  return S_OK;
}

HRESULT GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* block) {
  if (stream == nullptr || block == nullptr) return E_INVALIDARG;
  *block = nullptr;
  IUnknown* ours = nullptr;
  if (FAILED(stream->QueryInterface(IID_ZvGlobalStream, reinterpret_cast<void**>(&ours))) || ours == nullptr)
    return E_INVALIDARG;
  *block = static_cast<GlobalStream*>(static_cast<IStream*>(ours))->block();
  ours->Release();
  return S_OK;
}
