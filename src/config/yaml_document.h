// A YAML document as a tree of nodes, built from the first document of a
// stream. Parsing refuses input that would make later walks over the tree
// expensive: oversized input, deep nesting and alias expansion past a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace config::yaml {

// A configuration file is a few hundred bytes; a mebibyte leaves room for
// generous comments while keeping the whole text cheap to hold in memory.
inline constexpr std::size_t kMaxInputBytes = std::size_t{1} << 20;
// The records nest two levels; the bound keeps recursive walks (merge keys
// through aliases) far from the stack's limit.
inline constexpr std::size_t kMaxDepth = 64;
// Counted with every alias standing for a full copy of its anchored node, so
// "billion laughs" documents fail early; ordinary files hold a few dozen.
inline constexpr std::uint64_t kMaxExpandedNodes = 100000;

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  // Tag as the parser reports it ("tag:yaml.org,2002:str", "!local"); empty
  // when the node carries none.
  std::string tag;
  std::string value;   // scalar text, after unquoting and folding
  bool plain = false;  // scalar written without quotes and not as a block
  int line = 0;        // 1-based line where the node starts
  // Sequence: items. Mapping: key, value, key, value, ... Alias: its target.
  std::vector<std::size_t> children;
};

class Document {
 public:
  // False when the stream held no document at all (empty, only comments).
  bool HasContent() const { return !nodes_.empty(); }
  // The root node; only when HasContent().
  const Node& Root() const { return nodes_[root_]; }
  const Node& At(std::size_t index) const { return nodes_[index]; }
  // The node itself, or the node an alias stands for.
  const Node& Deref(const Node& node) const {
    return node.kind == NodeKind::Alias ? nodes_[node.children.front()] : node;
  }
  std::size_t Size() const { return nodes_.size(); }

 private:
  friend class Composer;
  std::vector<Node> nodes_;
  std::size_t root_ = 0;
};

// Fills buf with up to cap bytes and returns the count; 0 at end of input.
using ReadFn = std::function<utils::Result<std::size_t>(char* buf, std::size_t cap)>;

// Error texts start with "yaml: ". Syntax errors read "yaml: line N: <problem>";
// a failing read gives "yaml: input error: <read error>".
utils::Result<Document> ParseFirstDocument(std::string_view text);
utils::Result<Document> ParseFirstDocument(const ReadFn& read);

// "yaml: input is larger than 1048576 bytes"
utils::Error InputTooLarge();

// True for the plain scalar "<<" (or one tagged !!merge) used as a mapping key.
bool IsMergeKey(const Node& key);

// Standard tags in the short form a reader writes them ("!!str"); other tags
// as they are.
std::string ShortTag(std::string_view tag);

}  // namespace config::yaml
