#include "file/gzip_stream.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef KIVORA_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef KIVORA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

constexpr std::size_t IN_SIZE = 131072;   // bytes of the file read at a time
constexpr std::size_t OUT_SIZE = 262144;  // inflated bytes handed over at a time

// A member's header: 1F 8B, method, flags, 4 bytes of time, extra flags, system; then as its
// flags say the extra field (16-bit little-endian length and its bytes), the name and the comment
// (each ended by a zero byte) and the low 16 bits of the CRC-32 of the header's bytes before them.
constexpr unsigned char FHCRC = 0x02;
constexpr unsigned char FEXTRA = 0x04;
constexpr unsigned char FNAME = 0x08;
constexpr unsigned char FCOMMENT = 0x10;
constexpr unsigned char RESERVED_FLAGS = 0xE0;
constexpr unsigned char DEFLATE = 8;

// The record's words for each way a gzip stream fails: a cut stream and damaged data in the words
// of libarchive's own gzip filter, which read these archives before; the checks it never made in
// words of their own.
constexpr char CUT_SHORT[] = "truncated gzip input";
constexpr char BAD_DATA[] = "gzip decompression failed";
constexpr char BAD_TRAILER[] = "gzip trailer does not match its data (CRC-32 or length)";
constexpr char BAD_HEADER_CHECK[] = "gzip header does not match its CRC";
constexpr char NO_MEMORY[] = "no memory for the gzip inflater";

// The inflaters' calls, looked up when first asked for.
struct InflaterCalls {
#ifdef KIVORA_HAVE_ISAL
  decltype(&isal_inflate_init) isalInit = nullptr;
  decltype(&isal_inflate) isalInflate = nullptr;
#endif
#ifdef KIVORA_HAVE_ZLIB
  decltype(&inflateInit2_) zlibInit = nullptr;
  decltype(&inflate) zlibInflate = nullptr;
  decltype(&inflateReset) zlibReset = nullptr;
  decltype(&inflateEnd) zlibEnd = nullptr;
  decltype(&crc32) zlibCrc = nullptr;
#endif
};

[[maybe_unused]] InflaterCalls calls;  // unused in a build of neither

template <typename F>
bool lookUp(void* scope, F& call, const char* name) {
  call = reinterpret_cast<F>(dlsym(scope, name));
  return call != nullptr;
}

// CRC-32 as gzip computes it (reflected, polynomial 0xEDB88320), for the header's check only: the
// inflaters compute that of the data.
uint32_t headerCrc(uint32_t crc, unsigned char byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));  // 0u - 1 is all ones, on purpose
  }
  return crc;
}

uint32_t littleEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

}  // namespace

// One member's inflating: raw deflate, the gzip wrapping being read by GzipStream.
struct GzipInflate {
#ifdef KIVORA_HAVE_ISAL
  inflate_state isal;
#endif
#ifdef KIVORA_HAVE_ZLIB
  z_stream zlib;
  bool zlibOpen = false;
#endif
};

namespace {

// Starts a member's inflating; false when zlib has no memory for it.
bool startMember(Inflater inflater, [[maybe_unused]] GzipInflate& state) {
  switch (inflater) {
    case Inflater::ISAL:
#ifdef KIVORA_HAVE_ISAL
      calls.isalInit(&state.isal);
      state.isal.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in crc
      return true;
#else
      return false;
#endif
    case Inflater::ZLIB:
#ifdef KIVORA_HAVE_ZLIB
      if (state.zlibOpen) {
        return calls.zlibReset(&state.zlib) == Z_OK;
      }
      std::memset(&state.zlib, 0, sizeof state.zlib);
      // Window bits -15: raw deflate with a 32 KB window.
      state.zlibOpen = calls.zlibInit(&state.zlib, -15, ZLIB_VERSION,
                                      static_cast<int>(sizeof(z_stream))) == Z_OK;
      return state.zlibOpen;
#else
      return false;
#endif
  }
  return false;
}

// What one step of inflating did.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;  // the member's last deflate block has ended
  bool damaged = false;
};

// Inflates from in into out as far as either goes; crc gets the CRC-32 of the member's output so
// far.
Step inflateStep(Inflater inflater, [[maybe_unused]] GzipInflate& state,
                 [[maybe_unused]] const unsigned char* in, [[maybe_unused]] std::size_t inSize,
                 [[maybe_unused]] unsigned char* out, [[maybe_unused]] std::size_t outSize,
                 [[maybe_unused]] uint32_t& crc) {
  Step step;
  switch (inflater) {
    case Inflater::ISAL: {
#ifdef KIVORA_HAVE_ISAL
      inflate_state& s = state.isal;
      s.next_in = const_cast<uint8_t*>(in);        // the library reads it only
      s.avail_in = static_cast<uint32_t>(inSize);  // IN_SIZE at most
      s.next_out = out;
      s.avail_out = static_cast<uint32_t>(outSize);  // OUT_SIZE at most
      const int status = calls.isalInflate(&s);
      step.consumed = inSize - s.avail_in;
      step.produced = outSize - s.avail_out;
      step.damaged = status < 0;
      step.finished = s.block_state == ISAL_BLOCK_FINISH;
      if (step.finished && s.read_in_length > 0) {
        // Whole bytes read ahead past the last block's end are the trailer's: given back. The
        // bits of a byte begun are the block's padding.
        const std::size_t ahead = static_cast<std::size_t>(s.read_in_length) / 8;
        step.consumed = ahead < step.consumed ? step.consumed - ahead : 0;
        s.read_in_length = 0;
        s.read_in = 0;
      }
      crc = s.crc;
#endif
      break;
    }
    case Inflater::ZLIB: {
#ifdef KIVORA_HAVE_ZLIB
      z_stream& z = state.zlib;
      z.next_in = const_cast<Bytef*>(in);  // zlib reads it only
      z.avail_in = static_cast<uInt>(inSize);
      z.next_out = out;
      z.avail_out = static_cast<uInt>(outSize);
      const int status = calls.zlibInflate(&z, Z_NO_FLUSH);
      step.consumed = inSize - z.avail_in;
      step.produced = outSize - z.avail_out;
      step.finished = status == Z_STREAM_END;
      step.damaged = status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR;
      if (step.produced > 0) {
        crc = static_cast<uint32_t>(calls.zlibCrc(crc, out, static_cast<uInt>(step.produced)));
      }
#endif
      break;
    }
  }
  return step;
}

}  // namespace

bool loadInflater(Inflater inflater, void* scope, std::string* err) {
  switch (inflater) {
    case Inflater::ISAL: {
#ifdef KIVORA_HAVE_ISAL
      if (calls.isalInflate != nullptr) {
        return true;
      }
      void* isal = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
      if (isal == nullptr) {
        const char* why = dlerror();
        *err = why != nullptr ? why : "libisal.so.2 cannot be loaded";
        return false;
      }
      if (!lookUp(isal, calls.isalInit, "isal_inflate_init") ||
          !lookUp(isal, calls.isalInflate, "isal_inflate")) {
        calls.isalInflate = nullptr;
        dlclose(isal);
        *err = "libisal.so.2 lacks a call this program makes";
        return false;
      }
      return true;
#else
      *err = "this build of kivora has no ISA-L";
      return false;
#endif
    }
    case Inflater::ZLIB: {
#ifdef KIVORA_HAVE_ZLIB
      if (calls.zlibInflate != nullptr) {
        return true;
      }
      if (scope == nullptr || !lookUp(scope, calls.zlibInit, "inflateInit2_") ||
          !lookUp(scope, calls.zlibReset, "inflateReset") ||
          !lookUp(scope, calls.zlibEnd, "inflateEnd") || !lookUp(scope, calls.zlibCrc, "crc32") ||
          !lookUp(scope, calls.zlibInflate, "inflate")) {
        calls.zlibInflate = nullptr;
        *err = "zlib's calls cannot be found";
        return false;
      }
      return true;
#else
      (void)scope;
      *err = "this build of kivora has no zlib header";
      return false;
#endif
    }
  }
  return false;
}

bool startsGzip(const unsigned char* bytes, std::size_t size) {
  return size >= 4 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == DEFLATE &&
         (bytes[3] & RESERVED_FLAGS) == 0;
}

GzipStream::GzipStream(int fd, Inflater inflater)
    : fd_(fd),
      inflater_(inflater),
      in_(new unsigned char[IN_SIZE]),
      out_(new unsigned char[OUT_SIZE]),
      state_(new GzipInflate) {}

GzipStream::~GzipStream() {
#ifdef KIVORA_HAVE_ZLIB
  if (state_->zlibOpen) {
    calls.zlibEnd(&state_->zlib);
  }
#endif
}

bool GzipStream::fail(const char* why, std::string* err) {
  if (stage_ != FAILED) {
    failure_ = why;
    stage_ = FAILED;
  }
  *err = failure_;
  return false;
}

bool GzipStream::fill(std::string* err) {
  if (inAt_ > 0) {
    std::memmove(in_.get(), in_.get() + inAt_, inEnd_ - inAt_);
    inEnd_ -= inAt_;
    inAt_ = 0;
  }
  if (inEnd_ == IN_SIZE) {
    return fail(BAD_DATA, err);  // a whole buffer the inflater takes nothing of
  }
  ssize_t got;
  do {
    got = ::read(fd_, in_.get() + inEnd_, IN_SIZE - inEnd_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return fail(std::strerror(errno), err);
  }
  eof_ = got == 0;
  inEnd_ += static_cast<std::size_t>(got);
  return true;
}

int GzipStream::nextInputByte(std::string* err) {
  if (inAt_ == inEnd_) {
    if (eof_) {
      return -1;
    }
    if (!fill(err)) {
      return -2;
    }
    if (inAt_ == inEnd_) {
      return -1;
    }
  }
  return in_[inAt_++];
}

int GzipStream::headerByte(uint32_t& crc, std::string* err) {
  const int c = nextInputByte(err);
  if (c >= 0) {
    crc = headerCrc(crc, static_cast<unsigned char>(c));
  }
  return c;
}

// Passes the extra field, the name and the comment that flags announce: 0, or where the header
// ended among them, -1 at the end of the file or -2 on a failed read.
int GzipStream::passOptionalFields(unsigned char flags, uint32_t& crc, std::string* err) {
  if ((flags & FEXTRA) != 0) {
    const int low = headerByte(crc, err);
    const int high = low < 0 ? low : headerByte(crc, err);
    if (high < 0) {
      return high;
    }
    const uint32_t length = static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 8;
    for (uint32_t i = 0; i < length; ++i) {
      const int c = headerByte(crc, err);
      if (c < 0) {
        return c;
      }
    }
  }
  for (unsigned char text : {FNAME, FCOMMENT}) {
    int c = 1;
    while ((flags & text) != 0 && c != 0) {  // zero-ended
      c = headerByte(crc, err);
      if (c < 0) {
        return c;
      }
    }
  }
  return 0;
}

// The two bytes after a header flagged FHCRC against the low 16 bits of its CRC-32.
GzipStream::Header GzipStream::checkHeaderCrc(uint32_t crc, std::string* err) {
  const uint32_t want = (crc ^ 0xFFFFFFFFu) & 0xFFFF;
  uint32_t stored = 0;
  for (int shift = 0; shift < 16; shift += 8) {
    const int c = nextInputByte(err);
    if (c < 0) {
      return c == -2 ? BAD_HEADER : NO_MEMBER;
    }
    stored |= static_cast<uint32_t>(c) << shift;
  }
  if (stored != want) {
    fail(BAD_HEADER_CHECK, err);
    return BAD_HEADER;
  }
  return MEMBER;
}

GzipStream::Header GzipStream::readHeader(std::string* err) {
  uint32_t crc = 0xFFFFFFFFu;
  unsigned char fixed[10];
  for (unsigned char& byte : fixed) {
    const int c = headerByte(crc, err);
    if (c < 0) {
      return c == -2 ? BAD_HEADER : NO_MEMBER;
    }
    byte = static_cast<unsigned char>(c);
  }
  if (!startsGzip(fixed, sizeof fixed)) {
    return NO_MEMBER;  // bytes after the last member: passed over
  }
  const unsigned char flags = fixed[3];
  const int ended = passOptionalFields(flags, crc, err);
  if (ended < 0) {
    return ended == -2 ? BAD_HEADER : NO_MEMBER;
  }
  return (flags & FHCRC) != 0 ? checkHeaderCrc(crc, err) : MEMBER;
}

bool GzipStream::checkTrailer(std::string* err) {
  unsigned char trailer[8];  // CRC-32, then the length mod 2^32, both little-endian
  for (unsigned char& byte : trailer) {
    const int c = nextInputByte(err);
    if (c == -2) {
      return false;
    }
    if (c < 0) {
      return fail(CUT_SHORT, err);
    }
    byte = static_cast<unsigned char>(c);
  }
  if (littleEndian32(trailer) != crc_ ||
      littleEndian32(trailer + 4) != static_cast<uint32_t>(size_)) {  // cut to 32 bits, as stored
    return fail(BAD_TRAILER, err);
  }
  return true;
}

// The next member's header read and its inflating started (BODY), or the stream's end met (END).
// False, failed, for a bad header, a failed read, or an inflater that cannot be had.
bool GzipStream::startNextMember(std::string* err) {
  switch (readHeader(err)) {
    case NO_MEMBER:
      stage_ = END;
      return true;
    case BAD_HEADER:
      stage_ = FAILED;
      failure_ = *err;
      return false;
    case MEMBER:
      break;
  }
  if (!startMember(inflater_, *state_)) {
    return fail(NO_MEMORY, err);
  }
  crc_ = 0;
  size_ = 0;
  stage_ = BODY;
  return true;
}

// One step of inflating the member's body into out_: *size bytes made, none where the step only
// took input or ended the member (then TRAILER comes next). False, failed, for damaged data, a
// stream cut short before its last block ended, or a failed read.
bool GzipStream::inflateBody(std::size_t* size, std::string* err) {
  if (inAt_ == inEnd_ && !eof_ && !fill(err)) {
    return false;
  }
  const Step step = inflateStep(inflater_, *state_, in_.get() + inAt_, inEnd_ - inAt_, out_.get(),
                                OUT_SIZE, crc_);
  if (step.damaged) {
    return fail(BAD_DATA, err);
  }
  inAt_ += step.consumed;
  size_ += step.produced;
  if (step.finished) {
    stage_ = TRAILER;
  }
  *size = step.produced;
  if (step.produced > 0 || step.finished || step.consumed > 0) {
    return true;
  }
  if (eof_) {
    return fail(CUT_SHORT, err);  // every byte given, and the last block has not ended
  }
  return fill(err);  // nothing taken of the bytes held: more are read after them
}

bool GzipStream::read(const unsigned char** data, std::size_t* size, std::string* err) {
  *data = out_.get();
  *size = 0;
  for (;;) {
    switch (stage_) {
      case FAILED:
        *err = failure_;
        return false;
      case END:
        return true;
      case HEADER:
        if (!startNextMember(err)) {
          return false;
        }
        continue;
      case TRAILER:
        if (!checkTrailer(err)) {
          return false;
        }
        stage_ = HEADER;
        continue;
      case BODY:
        break;
    }
    if (!inflateBody(size, err)) {
      return false;
    }
    if (*size > 0) {
      return true;
    }
  }
}
