#include "file/xar_names.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#ifdef KIVORA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// The value of one base64 character, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  switch (c) {
    case '+':
      return 62;
    case '/':
      return 63;
    default:
      return -1;
  }
}

// Base64 with the line breaks and blanks a writer puts between its lines; '=' ends it. False on
// any other character, or a lone character of a last group (it holds no whole byte).
bool decodeBase64(const std::string& text, std::string& bytes) {
  bytes.clear();
  uint32_t bits = 0;  // the last characters' 6 bits each, at most 4 of them
  int count = 0;
  bool ended = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    if (c == '=') {
      ended = true;
      continue;
    }
    const int value = base64Value(c);
    if (value < 0 || ended) {
      return false;
    }
    bits = bits << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>(bits >> 16 & 0xFF));
      bytes.push_back(static_cast<char>(bits >> 8 & 0xFF));
      bytes.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) {
    return false;
  }
  if (count >= 2) {  // 12 or 18 bits: one or two bytes, the low bits unused
    bits <<= 6 * (4 - count);
    bytes.push_back(static_cast<char>(bits >> 16 & 0xFF));
    if (count == 3) {
      bytes.push_back(static_cast<char>(bits >> 8 & 0xFF));
    }
  }
  return true;
}

void putUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The character of a numeric reference's digits ("38", "x26"): false on a digit of no base, a
// code of 0 or past U+10FFFF, or no digit.
bool appendNumericReference(const std::string& digits, std::string& out) {
  const bool hex = digits[0] == 'x';
  uint32_t code = 0;
  const std::size_t first = hex ? 1 : 0;
  for (std::size_t i = first; i < digits.size(); ++i) {
    const char c = digits[i];
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0 || code > 0x10FFFF) {
      return false;
    }
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (digits.size() == first || code == 0 || code > 0x10FFFF) {
    return false;
  }
  putUtf8(code, out);
  return true;
}

// The character of one reference, the text between its '&' and its ';'.
bool appendReference(const std::string& ref, std::string& out) {
  static const struct {
    const char* name;
    char c;
  } NAMED[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& named : NAMED) {
    if (ref == named.name) {
      out.push_back(named.c);
      return true;
    }
  }
  return ref.size() >= 2 && ref[0] == '#' && appendNumericReference(ref.substr(1), out);
}

// Appends character data with its references (&amp; &lt; &gt; &quot; &apos; &#N; &#xH;) turned
// into their characters; false on any other or an unended one.
bool appendText(const char* from, const char* to, std::string& out) {
  while (from < to) {
    const char* amp =
        static_cast<const char*>(std::memchr(from, '&', static_cast<std::size_t>(to - from)));
    if (amp == nullptr) {
      out.append(from, to);
      return true;
    }
    out.append(from, amp);
    const char* semi =
        static_cast<const char*>(std::memchr(amp, ';', static_cast<std::size_t>(to - amp)));
    if (semi == nullptr || !appendReference(std::string(amp + 1, semi), out)) {
      return false;
    }
    from = semi + 1;
  }
  return true;
}

// A decimal number with blanks around it; absent on anything else or past 64 bits.
std::optional<uint64_t> decimal(const std::string& text) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (; at <= end; ++at) {
    const char c = text[at];
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// An element open while the table is read.
struct OpenElement {
  std::string tag;
  long member = -1;  // the XarMember of a <file>
};

// What the character data being gathered is of.
enum class Field { NONE, NAME, TYPE, INODE, OFFSET, SIZE };

// Ends the field gathered into member. A name that cannot be decoded is no failure of the table:
// that member is left without one.
void endField(Field field, const std::string& text, bool base64, XarMember& member) {
  switch (field) {
    case Field::NAME:
      if (base64) {
        std::string bytes;
        if (decodeBase64(text, bytes)) {
          member.name = bytes;
        }
      } else {
        member.name = text;
      }
      break;
    case Field::TYPE:
      member.type = text;
      break;
    case Field::INODE:
      member.inode = decimal(text).value_or(0);
      break;
    case Field::OFFSET:
      member.offset = decimal(text);
      break;
    case Field::SIZE:
      member.size = decimal(text).value_or(0);
      break;
    case Field::NONE:
      break;
  }
}

// Whether the start tag's attributes (the bytes between its name and its '>') say
// enctype="base64", in either quotes.
bool saysBase64(const std::string& attributes) {
  for (const char* form : {"enctype=\"base64\"", "enctype='base64'"}) {
    if (attributes.find(form) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A table being parsed.
struct TocParse {
  XarToc* toc = nullptr;
  std::vector<OpenElement> open;
  std::size_t nesting = 0;  // <file> elements open
  Field field = Field::NONE;
  std::size_t fieldAt = 0;      // the field's element in open
  std::size_t fieldMember = 0;  // the XarMember it is of
  bool base64 = false;
  bool textFailed = false;
  std::string text;
};

// The '>' ending the markup at lt, null when it has none; a CDATA section's text is gathered.
const char* markupEnd(TocParse& state, const char* lt, const char* end, const std::string& rest) {
  if (rest.compare(0, 4, "<!--") == 0) {
    static constexpr char COMMENT_END[] = "-->";
    const char* found = std::search(lt + 4, end, COMMENT_END, COMMENT_END + 3);
    return found == end ? nullptr : found + 2;
  }
  if (rest.compare(0, 9, "<![CDATA[") == 0) {
    static constexpr char CDATA_END[] = "]]>";
    const char* found = std::search(lt + 9, end, CDATA_END, CDATA_END + 3);
    if (found == end) {
      return nullptr;
    }
    if (state.field != Field::NONE) {
      state.text.append(lt + 9, found);
    }
    return found + 2;
  }
  return static_cast<const char*>(std::memchr(lt, '>', static_cast<std::size_t>(end - lt)));
}

bool endTag(TocParse& state, const char* lt, const char* close) {
  std::string tag(lt + 2, close);
  tag.erase(tag.find_last_not_of(" \t\r\n") + 1);
  if (state.open.empty() || state.open.back().tag != tag) {
    return false;
  }
  if (state.field != Field::NONE && state.fieldAt == state.open.size() - 1) {
    if (!state.textFailed) {
      endField(state.field, state.text, state.base64, state.toc->members[state.fieldMember]);
    }
    state.field = Field::NONE;
  }
  if (state.open.back().member >= 0) {
    --state.nesting;
  }
  state.open.pop_back();
  return true;
}

// The field a start tag named tag opens, and the member it is of, inside the open elements.
Field fieldStarting(const TocParse& state, const std::string& tag, long& member) {
  const std::string parent = state.open.empty() ? std::string() : state.open.back().tag;
  const long parentMember = state.open.empty() ? -1 : state.open.back().member;
  const long dataMember =
      parent == "data" && state.open.size() >= 2 ? state.open[state.open.size() - 2].member : -1;
  if (parentMember >= 0) {
    member = parentMember;
    return tag == "name"    ? Field::NAME
           : tag == "type"  ? Field::TYPE
           : tag == "inode" ? Field::INODE
                            : Field::NONE;
  }
  if (dataMember >= 0) {
    member = dataMember;
    return tag == "offset" ? Field::OFFSET : tag == "size" ? Field::SIZE : Field::NONE;
  }
  return Field::NONE;
}

bool startTag(TocParse& state, const char* lt, const char* close) {
  const bool empty = close[-1] == '/';
  const char* nameEnd = lt + 1;
  while (nameEnd < close && std::strchr(" \t\r\n/", *nameEnd) == nullptr) {
    ++nameEnd;
  }
  OpenElement element;
  element.tag.assign(lt + 1, nameEnd);
  const long parentMember = state.open.empty() ? -1 : state.open.back().member;
  Field starting = Field::NONE;
  long startingMember = -1;
  if (state.field != Field::NONE) {
    state.textFailed = true;  // markup inside a name or a number: no text the library would read
  } else if (element.tag == "file" &&
             ((!state.open.empty() && state.open.back().tag == "toc") || parentMember >= 0)) {
    if (++state.nesting > XAR_NESTING_MOST) {
      return false;
    }
    element.member = static_cast<long>(state.toc->members.size());
    state.toc->members.push_back(XarMember());
    state.toc->members.back().parent = parentMember;
  } else {
    starting = fieldStarting(state, element.tag, startingMember);
  }
  if (empty) {
    if (element.member >= 0) {
      --state.nesting;
    }
    return true;
  }
  if (starting != Field::NONE) {
    state.field = starting;
    state.fieldAt = state.open.size();
    state.fieldMember = static_cast<std::size_t>(startingMember);
    state.base64 = starting == Field::NAME && saysBase64(std::string(nameEnd, close));
    state.text.clear();
    state.textFailed = false;
  }
  state.open.push_back(std::move(element));
  return true;
}

// One pass over the markup, the open elements on a stack of their own (no recursion, however
// deep): character data is gathered only inside the fields read, references turned into
// characters as it comes.
bool parseElements(const std::string& xml, XarToc& toc) {
  TocParse state;
  state.toc = &toc;
  const char* p = xml.data();
  const char* const end = p + xml.size();
  while (p < end) {
    const char* lt =
        static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
    if (lt == nullptr) {
      lt = end;
    }
    if (state.field != Field::NONE && !appendText(p, lt, state.text)) {
      state.textFailed = true;
    }
    if (lt == end) {
      break;
    }
    const std::string rest(lt, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - lt, 9)));
    const char* close = markupEnd(state, lt, end, rest);  // the '>' that ends this markup
    if (close == nullptr) {
      return false;
    }
    p = close + 1;
    if (rest.compare(0, 2, "<?") == 0 || rest.compare(0, 2, "<!") == 0) {
      continue;  // a declaration, a comment, a CDATA section (its text taken in markupEnd)
    }
    if (!(lt[1] == '/' ? endTag(state, lt, close) : startTag(state, lt, close))) {
      return false;
    }
  }
  return state.open.empty();
}

}  // namespace

bool parseXarToc(const std::string& xml, XarToc& toc) {
  const uint64_t heapStart = toc.heapStart;
  toc = XarToc();
  toc.heapStart = heapStart;
  if (!parseElements(xml, toc)) {
    toc = XarToc();
    return false;
  }
  for (std::size_t i = 0; i < toc.members.size(); ++i) {
    const XarMember& member = toc.members[i];
    if (member.type != "file" && member.type != "hardlink") {
      continue;  // the library gives no other kind as a file
    }
    if (member.offset && member.size > 0) {
      toc.byOffset.emplace(*member.offset, i);
    } else {
      toc.byInode.emplace(member.inode, i);
    }
  }
  return true;
}

#ifdef KIVORA_HAVE_ZLIB
namespace {

constexpr std::size_t XAR_HEADER = 28;

uint64_t bigEndian(const unsigned char* bytes, std::size_t count) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

}  // namespace
#endif

bool readXarToc(int fd, void* zlibScope, XarToc& toc) {
  toc = XarToc();
#ifdef KIVORA_HAVE_ZLIB
  using InflateInit = decltype(&inflateInit2_);
  auto init = reinterpret_cast<InflateInit>(dlsym(zlibScope, "inflateInit2_"));
  auto step = reinterpret_cast<decltype(&inflate)>(dlsym(zlibScope, "inflate"));
  auto finish = reinterpret_cast<decltype(&inflateEnd)>(dlsym(zlibScope, "inflateEnd"));
  unsigned char header[XAR_HEADER];
  if (init == nullptr || step == nullptr || finish == nullptr ||
      pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "xar!", 4) != 0) {
    return false;
  }
  const uint64_t headerSize = bigEndian(header + 4, 2);
  const uint64_t packed = bigEndian(header + 8, 8);
  const uint64_t inflated = bigEndian(header + 16, 8);
  if (headerSize < XAR_HEADER || packed > XAR_TOC_MOST || inflated > XAR_TOC_MOST) {
    return false;
  }
  z_stream z{};
  if (init(&z, 15, ZLIB_VERSION, static_cast<int>(sizeof z)) != Z_OK) {
    return false;
  }
  std::string xml;
  unsigned char in[65536];
  char out[65536];
  uint64_t at = headerSize;
  const uint64_t tocEnd = headerSize + packed;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_in == 0) {
      const uint64_t left = tocEnd - at;
      const std::size_t want = left < sizeof in ? static_cast<std::size_t>(left) : sizeof in;
      const ssize_t got = want == 0 ? 0 : pread(fd, in, want, static_cast<off_t>(at));
      if (got <= 0) {
        break;  // the table cut short
      }
      at += static_cast<uint64_t>(got);
      z.next_in = in;
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    status = step(&z, Z_NO_FLUSH);
    xml.append(out, sizeof out - z.avail_out);
    if (xml.size() > inflated) {
      break;  // more than the header says
    }
    if (status == Z_BUF_ERROR) {
      status = Z_OK;  // no progress this round: more input is read
    }
  }
  const uint64_t used = at - z.avail_in;  // the table's bytes taken by its zlib stream
  finish(&z);
  if (status != Z_STREAM_END || xml.size() != inflated || used != tocEnd) {
    return false;
  }
  toc.heapStart = tocEnd;
  return parseXarToc(xml, toc);
#else
  (void)fd;
  (void)zlibScope;
  return false;
#endif
}

namespace {

// The member's path: its directories' names and its own joined by '/'; false where one of them
// has none.
bool pathOf(const XarToc& toc, std::size_t index, std::string& path) {
  std::vector<const std::string*> names;
  for (long i = static_cast<long>(index); i >= 0;) {
    const XarMember& member = toc.members[static_cast<std::size_t>(i)];
    if (!member.name) {
      return false;
    }
    names.push_back(&*member.name);
    i = member.parent;
  }
  path.clear();
  for (std::size_t i = names.size(); i-- > 0;) {
    path += *names[i];
    if (i > 0) {
      path.push_back('/');
    }
  }
  return true;
}

// Files that look alike looked at, at most: their paths are made to choose among them.
constexpr int ALIKE_MOST = 16;

}  // namespace

bool takeXarName(XarToc& toc, std::optional<uint64_t> dataAt, uint64_t size, uint64_t inode,
                 const char* libraryName, std::string& path) {
  std::multimap<uint64_t, std::size_t>& index = dataAt ? toc.byOffset : toc.byInode;
  const auto range = index.equal_range(dataAt ? *dataAt : inode);
  auto chosen = index.end();
  int rank = -1;  // 2: the library's name is the path, 1: a start of it, 0: neither
  int alike = 0;  // files that rank as high as the one chosen
  std::string candidate;
  int looked = 0;
  for (auto it = range.first; it != range.second && looked < ALIKE_MOST; ++it, ++looked) {
    const XarMember& member = toc.members[it->second];
    if (member.size != size || !pathOf(toc, it->second, candidate)) {
      continue;
    }
    int r = 0;
    if (libraryName != nullptr &&
        candidate.compare(0, std::strlen(libraryName), libraryName) == 0) {
      r = candidate.size() == std::strlen(libraryName) ? 2 : 1;
    }
    if (r > rank) {
      rank = r;
      chosen = it;
      path = candidate;
      alike = 1;
    } else if (r == rank) {
      ++alike;
    }
  }
  // Files alike that the library's name does not tell apart: which one the library gives is
  // not known, and its own name stands.
  if (chosen == index.end() || (rank == 0 && alike > 1)) {
    return false;
  }
  index.erase(chosen);
  return true;
}
