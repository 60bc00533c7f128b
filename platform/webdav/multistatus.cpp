#include "platform/webdav/multistatus.hpp"

#include <expat.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/mime/mime.hpp"
#include "platform/text/text.hpp"

namespace platform::webdav {

namespace {

// Expat hands over namespaced names as "URI<sep>local".
constexpr char kSeparator = ' ';
constexpr std::string_view kDavPrefix = "DAV: ";
// The longest text of one element that is kept.
constexpr std::size_t kMaxText = 64 * 1024;

enum class El {
  Other,
  Response,
  Href,
  Propstat,
  Status,
  Prop,
  Displayname,
  Resourcetype,
  Collection,
  Getcontentlength,
  Getcontenttype,
  Getetag,
  Getlastmodified,
};

El Classify(std::string_view name) {
  if (name.substr(0, kDavPrefix.size()) != kDavPrefix) return El::Other;
  name.remove_prefix(kDavPrefix.size());
  static constexpr struct { std::string_view name; El el; } kNames[] = {
      {"response", El::Response},
      {"href", El::Href},
      {"propstat", El::Propstat},
      {"status", El::Status},
      {"prop", El::Prop},
      {"displayname", El::Displayname},
      {"resourcetype", El::Resourcetype},
      {"collection", El::Collection},
      {"getcontentlength", El::Getcontentlength},
      {"getcontenttype", El::Getcontenttype},
      {"getetag", El::Getetag},
      {"getlastmodified", El::Getlastmodified},
  };
  for (const auto& n : kNames) {
    if (n.name == name) return n.el;
  }
  return El::Other;
}

bool IsProperty(El el) {
  switch (el) {
    case El::Displayname:
    case El::Getcontentlength:
    case El::Getcontenttype:
    case El::Getetag:
    case El::Getlastmodified:
      return true;
    default:
      return false;
  }
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

struct Propstat {
  std::string status;
  bool collection = false;
  std::string displayname, length, content_type, etag, modified;
};

}  // namespace

struct MultistatusParser::State {
  explicit State(std::string f) : folder(std::move(f)) {}

  std::string folder;
  XML_Parser parser = nullptr;
  bool done = false;  // stopped, broken or finished: later input is ignored
  bool first = true;
  bool not_collection = false;
  std::vector<FileInfo> entries;

  std::vector<El> stack;
  std::string text;
  std::string href;
  std::vector<Propstat> propstats;

  El Parent() const { return stack.size() >= 2 ? stack[stack.size() - 2] : El::Other; }

  bool Collecting() const {
    if (stack.empty()) return false;
    const El top = stack.back();
    const El parent = Parent();
    return (top == El::Href && parent == El::Response) || (top == El::Status && parent == El::Propstat) ||
           (IsProperty(top) && parent == El::Prop);
  }

  void Start(const char* name) {
    const El el = Classify(name);
    stack.push_back(el);
    text.clear();
    const El parent = Parent();
    if (el == El::Response) {
      href.clear();
      propstats.clear();
    } else if (el == El::Propstat && parent == El::Response) {
      propstats.emplace_back();
    } else if (el == El::Collection && parent == El::Resourcetype && !propstats.empty()) {
      propstats.back().collection = true;
    }
  }

  void End() {
    if (stack.empty()) return;
    const El el = stack.back();
    const El parent = Parent();
    if (el == El::Href && parent == El::Response) {
      href = std::string(Trim(text));
    } else if (el == El::Status && parent == El::Propstat && !propstats.empty()) {
      propstats.back().status = text;
    } else if (IsProperty(el) && parent == El::Prop && !propstats.empty()) {
      Propstat& p = propstats.back();
      switch (el) {
        case El::Displayname: p.displayname = text; break;
        case El::Getcontentlength: p.length = std::string(Trim(text)); break;
        case El::Getcontenttype: p.content_type = text; break;
        case El::Getetag: p.etag = text; break;
        case El::Getlastmodified: p.modified = text; break;
        default: break;
      }
    } else if (el == El::Response) {
      EndResponse();
    }
    stack.pop_back();
    text.clear();
  }

  void EndResponse() {
    const Propstat* ok = nullptr;
    for (const auto& p : propstats) {
      if (p.status.find("200") != std::string::npos) {
        ok = &p;
        break;
      }
    }
    if (first) {
      first = false;
      if (ok == nullptr || !ok->collection) {
        not_collection = true;
        Stop();
      }
      return;
    }
    if (ok == nullptr) return;
    FileInfo info;
    std::optional<std::string> decoded = text::PercentDecode(href);
    if (decoded) {
      std::string_view h = *decoded;
      while (!h.empty() && h.back() == '/') h.remove_suffix(1);
      const auto slash = h.rfind('/');
      info.name = std::string(slash == std::string_view::npos ? h : h.substr(slash + 1));
    } else {
      info.name = ok->displayname;
    }
    info.dir = ok->collection;
    info.path = folder + info.name + (info.dir ? "/" : "");
    info.content_type = ok->content_type;
    // A server that reports no type at all (one WebDAV module never does) still has its
    // pictures known by their names; a reported type is kept.
    if (info.content_type.empty() && !info.dir) {
      const std::string_view by_name = mime::TypeByExtension(info.name);
      if (by_name.starts_with("image/")) info.content_type = by_name;
    }
    info.modified = ok->modified;
    info.etag = ok->etag;
    info.size = std::strtoll(ok->length.c_str(), nullptr, 10);
    entries.push_back(std::move(info));
  }

  void Stop() {
    done = true;
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char**) { static_cast<State*>(ud)->Start(name); }
  static void OnEnd(void* ud, const XML_Char*) { static_cast<State*>(ud)->End(); }
  static void OnText(void* ud, const XML_Char* s, int len) {
    auto* st = static_cast<State*>(ud);
    if (!st->Collecting()) return;
    // No property of a listing is this long: a body that says otherwise is broken, and must
    // not make us hold all of it.
    if (st->text.size() + static_cast<std::size_t>(len) > kMaxText) return st->Stop();
    st->text.append(s, static_cast<std::size_t>(len));
  }
  static void OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<State*>(ud)->Stop();
  }
};

MultistatusParser::MultistatusParser(std::string folder) : state_(std::make_unique<State>(std::move(folder))) {
  XML_Parser p = XML_ParserCreateNS(nullptr, kSeparator);
  state_->parser = p;
  if (p == nullptr) {
    state_->done = true;
    return;
  }
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, &State::OnStart, &State::OnEnd);
  XML_SetCharacterDataHandler(p, &State::OnText);
  XML_SetEntityDeclHandler(p, &State::OnEntityDecl);
  // External entities and parameter entities are never read.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

MultistatusParser::~MultistatusParser() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

void MultistatusParser::Feed(const char* data, std::size_t size) {
  State& st = *state_;
  while (!st.done && size > 0) {
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    if (XML_Parse(st.parser, data, chunk, XML_FALSE) != XML_STATUS_OK) st.done = true;
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

void MultistatusParser::Finish() {
  State& st = *state_;
  if (st.done) return;
  XML_Parse(st.parser, nullptr, 0, XML_TRUE);
  st.done = true;
}

bool MultistatusParser::NotACollection() const { return state_->not_collection; }

std::vector<FileInfo>& MultistatusParser::Entries() { return state_->entries; }

}  // namespace platform::webdav
