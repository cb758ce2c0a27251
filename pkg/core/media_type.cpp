/*
 * Finds a media type in two independent ways: from a file name's extension through a table, or
 * from the first bytes of the content. Content goes through a fixed order of checks, HTML, XML,
 * binary signatures, then a scan for binary bytes, and the first answer wins. The helpers return
 * an empty view for no match, which sends SniffMediaType on to its next check. The two ways can
 * name one format differently: ".gz" gives application/gzip, while gzip content gives
 * application/x-gzip.
 */
#include "pkg/core/media_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace talveron::core {
namespace {

// ext includes its dot and must be in lower case, because the lookup folds the file's extension
// before comparing exactly.
struct MediaType {
  std::string_view ext;
  std::string_view type;
};
constexpr MediaType kMediaTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".py", "text/x-python; charset=utf-8"},
    {".sh", "text/x-shellscript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

// Cuts the path down to its last component, takes that from its last dot, lowers it and scans the
// table. "web/assets/App.JS" becomes "App.JS", then ".JS", then ".js".
std::optional<std::string> MediaTypeByExtension(std::string_view path) {
  // The directories go first, so a dot in them is not taken for an extension: "dir.d/README"
  // leaves "README", which has none.
  const size_t name_start = path.find_last_of("/\\");
  const std::string_view name = name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  // The last dot counts, so "a.tar.gz" is looked up as ".gz". A name ending in a dot yields ".",
  // which no entry matches.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot));
  // Folds only A to Z, whatever the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& m : kMediaTypes) {
    if (m.ext == ext) return std::string(m.type);
  }
  return std::nullopt;
}

namespace {

// The cap also limits the MP4 check, which needs its whole first box within these bytes.
constexpr size_t kSniffLength = 512;

// Vertical tab (0x0B) is left out, unlike in std::isspace; IsBinaryByte counts it as binary.
bool IsWhiteSpaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// A binary data byte of the standard: a control other than TAB, LF, FF, CR
// and ESC.
bool IsBinaryByte(unsigned char c) {
  // The gap between the last two ranges is ESC, 0x1B. Bytes from 0x80 up are not binary here, so
  // UTF-8 text stays text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A byte pattern with a mask ("\xFF" compares exactly, 0xDF folds ASCII
// letters to upper case).
struct MaskedSignature {
  // The mask must be at least as long as the pattern, since it is indexed by the pattern's
  // positions. It is applied to the data only, so a 0x00 mask byte needs a 0x00 pattern byte to
  // match.
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // Data shorter than the pattern cannot match, and stopping here keeps the loop within data.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// The HTML openings: after leading white space, a case-insensitive tag
// name followed by a space or ">".
std::string_view SniffHTML(std::string_view data) {
  // Written in upper case because the data is raised to upper case for the comparison. Their order
  // does not matter: "<B" fails on "<BODY>" because the byte after it is neither a space nor ">".
  static constexpr std::array kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  size_t i = 0;
  while (i < data.size() && IsWhiteSpaceByte(static_cast<unsigned char>(data[i]))) ++i;
  std::string_view rest = data.substr(i);
  for (std::string_view tag : kTags) {
    // The extra byte is the one that must follow the tag, so data ending right after "<p" is no
    // match.
    if (rest.size() < tag.size() + 1) continue;
    bool same = true;
    for (size_t k = 0; k < tag.size() && same; ++k) {
      // The cast keeps bytes from 0x80 up from reaching std::toupper as negative values, which
      // would be undefined behaviour.
      same = std::toupper(static_cast<unsigned char>(rest[k])) == static_cast<unsigned char>(tag[k]);
    }
    if (!same) continue;
    const char after = rest[tag.size()];
    if (after == ' ' || after == '>') return "text/html";
  }
  return {};
}

std::string_view SniffSignature(std::string_view data) {
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes as part of a pattern; a plain C string would end at the first.
  // The letter A after a \x00 is spelled \x41, since A is a hex digit and would otherwise join the
  // escape before it. The zero mask bytes after RIFF and FORM skip four bytes that vary between
  // files, and the name that follows tells WebP, AVI and WAVE apart.
  static constexpr std::array kExact = {
      MaskedSignature{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv},
      MaskedSignature{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"sv},
      MaskedSignature{"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain"sv},
      MaskedSignature{"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain"sv},
      MaskedSignature{"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain"sv},
      MaskedSignature{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
      MaskedSignature{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
      MaskedSignature{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
      MaskedSignature{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
      MaskedSignature{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
      MaskedSignature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                      "image/webp"sv},
      MaskedSignature{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
      MaskedSignature{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
      MaskedSignature{"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"sv},
      MaskedSignature{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
      MaskedSignature{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                      "audio/aiff"sv},
      MaskedSignature{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
      MaskedSignature{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
      MaskedSignature{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
      MaskedSignature{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                      "video/avi"sv},
      MaskedSignature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                      "audio/wave"sv},
      MaskedSignature{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv},
      MaskedSignature{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv},
      MaskedSignature{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
      MaskedSignature{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
      MaskedSignature{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
      MaskedSignature{"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
      MaskedSignature{"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv},
  };
  for (const auto& signature : kExact) {
    if (MatchesMasked(data, signature.pattern, signature.mask)) return signature.type;
  }
  // MP4: a box size, then "ftyp" and a brand "mp4" among the brands.
  if (data.size() >= 12) {
    // Widening to uint32_t before the shifts avoids sign extension and overflow of int when the
    // first byte is 0x80 or more.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    // The size is big-endian: 00 00 00 18 gives 24.
    const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // A box no longer than data keeps the loop below from reading past its end.
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      if (data.substr(8, 3) == "mp4") return "video/mp4";
      // Further brands stand every four bytes from 16; bytes 12 to 15 are not a brand and are
      // skipped. With a box of 24 the loop looks at 16 and 20. Three letters are compared, so
      // "mp41" and "mp42" both match.
      for (size_t at = 16; at + 3 <= box; at += 4) {
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  return {};
}

}  // namespace

std::string SniffMediaType(std::string_view content) {
  std::string_view data = content.substr(0, std::min(content.size(), kSniffLength));
  if (auto html = SniffHTML(data); !html.empty()) return std::string(html);
  {
    size_t i = 0;
    while (i < data.size() && IsWhiteSpaceByte(static_cast<unsigned char>(data[i]))) ++i;
    // White space is skipped for this check and the HTML one only. Signatures must start at the
    // very first byte, so " %PDF-" ends up as plain text.
    if (data.substr(i).starts_with("<?xml")) return "text/xml";
  }
  // Must come before the scan below, since many signed formats contain binary bytes. It also lets
  // text with a byte order mark stay text/plain whatever follows.
  if (auto signature = SniffSignature(data); !signature.empty()) return std::string(signature);
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Empty content also ends here, as the loop had nothing to look at.
  return "text/plain";
}

}  // namespace talveron::core
