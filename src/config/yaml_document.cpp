/*
 * Builds a Document from the first document of a YAML stream by driving libyaml's event parser.
 * Composer::Run pulls events in a loop: scalars and aliases become finished nodes at once, while
 * sequences and mappings stay on a stack until their end event. Finishing a node hangs it below
 * the innermost open container and adds its size and height to that container, so the limits are
 * enforced while the tree grows. The bytes read and the cause of a failed read are kept in Input,
 * which the read handler fills and the error reporting consults.
 */
#include "config/yaml_document.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace config::yaml {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// What the parser has pulled so far, kept to place reader errors on a line.
struct Input {
  const ReadFn* read = nullptr;
  std::string seen;
  // libyaml learns only that the handler returned 0, so tooLarge and failure carry the real cause
  // over to syntaxError.
  bool tooLarge = false;
  std::optional<utils::Error> failure;
};

int readHandler(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
  auto& in = *static_cast<Input*>(data);
  *sizeRead = 0;
  // One byte past the bound is enough to tell that the input is too large.
  std::size_t room = std::min(size, kMaxInputBytes + 1 - in.seen.size());
  // On entry seen never holds more than kMaxInputBytes, so room is at least 1 whenever size is,
  // and a count of 0 from the reader means end of input rather than a full buffer.
  auto got = (*in.read)(reinterpret_cast<char*>(buffer), room);
  if (!got) {
    in.failure = got.error();
    return 0;
  }
  std::size_t n = std::min(*got, room);
  in.seen.append(reinterpret_cast<const char*>(buffer), n);
  if (in.seen.size() > kMaxInputBytes) {
    in.tooLarge = true;
    return 0;
  }
  *sizeRead = n;
  return 1;
}

// Owns the libyaml parser and frees it on every return path. ready() must be checked before get()
// is used.
class Parser {
 public:
  Parser() { ready_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

// Holds one event and frees it on destruction. Next overwrites event_ without freeing an earlier
// one, so an Event takes a single Next call; Run creates a new one in each round of its loop.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (live_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Next(yaml_parser_t* parser) {
    live_ = yaml_parser_parse(parser, &event_) != 0;
    return live_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool live_ = false;
};

// libyaml leaves the tag and anchor pointers null when a node has none; that becomes an empty
// string here.
std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

utils::Error lineError(std::size_t line, std::string_view problem) {
  return utils::Error(fmt::format("yaml: line {}: {}", line, problem));
}

}  // namespace

// Sits outside the unnamed namespace because Document befriends config::yaml::Composer and lets it
// fill the private node list. One instance composes one document, since Run moves doc_ out at the
// end.
class Composer {
 public:
  explicit Composer(Input& in) : in_(in) {}

  utils::Result<Document> Run() {
    Parser parser;
    if (!parser.ready()) return utils::Error("yaml: out of memory");
    yaml_parser_set_input(parser.get(), readHandler, &in_);
    bool inDocument = false;
    for (;;) {
      Event ev;
      if (!ev.Next(parser.get())) return syntaxError(*parser.get());
      // libyaml counts lines from zero.
      int line = static_cast<int>(ev->start_mark.line) + 1;
      utils::Status st;
      switch (ev->type) {
        case YAML_STREAM_START_EVENT: break;
        // Reached without a document end before it when the stream is empty or holds only
        // comments; the empty Document makes HasContent() false.
        case YAML_STREAM_END_EVENT: return Document{};
        case YAML_DOCUMENT_START_EVENT: inDocument = true; break;
        case YAML_DOCUMENT_END_EVENT:
          // Returning here leaves the rest of the stream unparsed, so syntax errors in later
          // documents go unnoticed.
          if (inDocument) return std::move(doc_);
          break;
        case YAML_ALIAS_EVENT: st = alias(text(ev->data.alias.anchor), line); break;
        case YAML_SCALAR_EVENT: {
          Node node;
          node.kind = NodeKind::Scalar;
          node.tag = text(ev->data.scalar.tag);
          // Copied by length because a scalar may contain a NUL, for instance from the escape "\0"
          // in double quotes.
          node.value.assign(reinterpret_cast<const char*>(ev->data.scalar.value), ev->data.scalar.length);
          node.plain = ev->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          node.line = line;
          std::size_t index = create(std::move(node), text(ev->data.scalar.anchor));
          st = finish(index, 1, 1, line);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          st = open(NodeKind::Sequence, text(ev->data.sequence_start.tag), text(ev->data.sequence_start.anchor), line);
          break;
        case YAML_MAPPING_START_EVENT:
          st = open(NodeKind::Mapping, text(ev->data.mapping_start.tag), text(ev->data.mapping_start.anchor), line);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: st = close(); break;
        case YAML_NO_EVENT: break;
      }
      if (!st) return st.error();
    }
  }

 private:
  // A container that is still open. Both totals start at 1 for the container itself: a sequence of
  // two scalars ends with expanded 3 and height 2.
  struct Frame {
    std::size_t node;
    std::uint64_t expanded = 1;  // this node plus everything below it, aliases expanded
    std::size_t height = 1;
  };

  // nodes_, expanded_ and height_ run in parallel, one entry per node at the same index. The
  // anchor is registered before any children arrive, which lets alias() recognise a reference to
  // an enclosing node. An anchor defined again replaces the earlier one for the aliases that
  // follow.
  std::size_t create(Node node, const std::string& anchor) {
    doc_.nodes_.push_back(std::move(node));
    expanded_.push_back(0);  // 0 until the node is complete
    height_.push_back(0);
    std::size_t index = doc_.nodes_.size() - 1;
    if (!anchor.empty()) anchors_[anchor] = index;
    return index;
  }

  utils::Status open(NodeKind kind, std::string tag, const std::string& anchor, int line) {
    if (stack_.size() + 1 > kMaxDepth) return lineError(line, fmt::format("nesting deeper than {} levels", kMaxDepth));
    Node node;
    node.kind = kind;
    node.tag = std::move(tag);
    node.line = line;
    stack_.push_back(Frame{create(std::move(node), anchor)});
    return {};
  }

  // The frame is popped before finish runs, so that the top of the stack is then the parent. Merge
  // keys can only be checked now that all keys and values are in place. The node reference stays
  // valid because finish adds no nodes.
  utils::Status close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    const Node& node = doc_.nodes_[frame.node];
    if (node.kind == NodeKind::Mapping) {
      if (auto st = checkMerges(node); !st) return st;
    }
    return finish(frame.node, frame.expanded, frame.height, node.line);
  }

  // The alias node gets no anchor of its own, so no alias ever points to another alias and
  // Document::Deref needs a single step.
  utils::Status alias(const std::string& anchor, int line) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return lineError(line, fmt::format("alias *{} refers to no anchor before it", anchor));
    std::size_t target = it->second;
    // A finished node counts at least 1, so zero means the target is still open. Refusing it keeps
    // the tree free of cycles, on which recursive walks would not end.
    if (expanded_[target] == 0)
      return lineError(line, fmt::format("alias *{} is inside the node it refers to", anchor));
    // The target's whole height counts from here: with 62 containers open, an alias to a node of
    // height 3 reaches level 65 and is refused.
    if (stack_.size() + height_[target] > kMaxDepth) {
      return lineError(line, fmt::format("nesting deeper than {} levels through alias *{}", kMaxDepth, anchor));
    }
    Node node;
    node.kind = NodeKind::Alias;
    node.line = line;
    node.children.push_back(target);
    std::size_t index = create(std::move(node), "");
    // The alias passes on its target's totals as if the content were written out again, which is
    // how repeated doubling through aliases reaches the node limit after a few lines.
    return finish(index, expanded_[target], height_[target], line);
  }

  // Records a complete node and hangs it below the open container, if any.
  utils::Status finish(std::size_t index, std::uint64_t expanded, std::size_t height, int line) {
    expanded_[index] = expanded;
    height_[index] = height;
    // With nothing open, the finished node is the root.
    if (stack_.empty()) {
      doc_.root_ = index;
      return {};
    }
    Frame& parent = stack_.back();
    doc_.nodes_[parent.node].children.push_back(index);
    // The sum cannot overflow: both operands passed this limit before, or belong to a leaf, so the
    // result stays far below 64 bits.
    parent.expanded += expanded;
    parent.height = std::max(parent.height, height + 1);
    if (parent.expanded > kMaxExpandedNodes) {
      return lineError(line,
                       fmt::format("document holds more than {} nodes once aliases are expanded", kMaxExpandedNodes));
    }
    return {};
  }

  // MappingEntries relies on this check and treats a merge value that is not a mapping as a list
  // of mappings. Aliases are followed both for the value and for the items of a sequence; an empty
  // sequence passes and merges nothing.
  utils::Status checkMerges(const Node& mapping) const {
    for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      if (!IsMergeKey(doc_.nodes_[mapping.children[i]])) continue;
      const Node& value = doc_.nodes_[mapping.children[i + 1]];
      const Node& target = doc_.Deref(value);
      bool ok = target.kind == NodeKind::Mapping;
      if (target.kind == NodeKind::Sequence) {
        ok = std::all_of(target.children.begin(), target.children.end(),
                         [&](std::size_t item) { return doc_.Deref(doc_.nodes_[item]).kind == NodeKind::Mapping; });
      }
      if (!ok) return lineError(value.line, "the value of a merge key must be a mapping or a sequence of mappings");
    }
    return {};
  }

  utils::Error syntaxError(const yaml_parser_t& p) const {
    std::string problem = p.problem ? p.problem : "the parser failed without naming the problem";
    switch (p.error) {
      case YAML_MEMORY_ERROR: return utils::Error("yaml: out of memory");
      case YAML_READER_ERROR: {
        // Causes noted by readHandler come first, since libyaml's own text would only speak of a
        // failed read. What remains are bytes it could not decode, placed by counting the line
        // breaks before the offending offset.
        if (in_.tooLarge) return InputTooLarge();
        if (in_.failure) return utils::Error("yaml: input error: " + in_.failure->Text());
        std::size_t upto = std::min(p.problem_offset, in_.seen.size());
        auto breaks = std::count(in_.seen.begin(), in_.seen.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
        return lineError(static_cast<std::size_t>(breaks) + 1, problem);
      }
      case YAML_SCANNER_ERROR: {
        // A quote left open or a key without ':' is only noticed lines later
        // (at the end of input, at the next line); the context mark is where
        // that token began. Other problems sit where scanning stopped.
        bool atStart =
            p.context && (problem == "found unexpected end of stream" || problem == "could not find expected ':'");
        return lineError(userLine(atStart ? p.context_mark : p.problem_mark), problem);
      }
      case YAML_PARSER_ERROR: {
        // A construct left open at the end of input is reported where it was
        // opened; otherwise at the token that did not fit.
        bool atEnd = p.token_available && p.tokens.head != nullptr && p.tokens.head->type == YAML_STREAM_END_TOKEN;
        return lineError(userLine((atEnd && p.context) ? p.context_mark : p.problem_mark), problem);
      }
      default: return utils::Error("yaml: " + problem);
    }
  }

  // 1-based; the end of input counts as the last line written, not as the
  // empty line after the final line break.
  std::size_t userLine(const yaml_mark_t& mark) const {
    auto breaks = static_cast<std::size_t>(std::count(in_.seen.begin(), in_.seen.end(), '\n'));
    std::size_t last = (!in_.seen.empty() && in_.seen.back() != '\n') ? breaks + 1 : breaks;
    return std::max<std::size_t>(1, std::min(mark.line + 1, last));
  }

  Input& in_;
  Document doc_;
  std::vector<std::uint64_t> expanded_;
  std::vector<std::size_t> height_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::size_t> anchors_;
};

utils::Result<Document> ParseFirstDocument(std::string_view text) {
  if (text.size() > kMaxInputBytes) return InputTooLarge();
  // The lambda consumes its own copy of the view, so the caller's text is only read, and it
  // returns 0 once the view is empty.
  ReadFn read = [text](char* buf, std::size_t cap) mutable -> utils::Result<std::size_t> {
    std::size_t n = std::min(cap, text.size());
    std::copy_n(text.data(), n, buf);
    text.remove_prefix(n);
    return n;
  };
  return ParseFirstDocument(read);
}

utils::Result<Document> ParseFirstDocument(const ReadFn& read) {
  Input in;
  // Input borrows the reader and Composer borrows Input; both live until Run returns, and the
  // Document keeps no link to either.
  in.read = &read;
  return Composer(in).Run();
}

utils::Error InputTooLarge() {
  return utils::Error(fmt::format("yaml: input is larger than {} bytes", kMaxInputBytes));
}

// Expects the key node as written: an alias to a "<<" scalar is not a merge key. An explicit merge
// tag counts whatever the text is, while a quoted "<<" without a tag is an ordinary key.
bool IsMergeKey(const Node& key) {
  if (key.kind != NodeKind::Scalar) return false;
  if (key.tag == std::string(kStandardTagPrefix) + "merge") return true;
  return key.plain && key.tag.empty() && key.value == "<<";
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kStandardTagPrefix)) return "!!" + std::string(tag.substr(kStandardTagPrefix.size()));
  return std::string(tag);
}

}  // namespace config::yaml
