#include "update/manifest_document.h"

namespace loader {

Text ManifestNode::attribute(BytesView name) const {
  const auto found = attributes_.find(Bytes(name));
  return found == attributes_.end() ? Text() : found->second;
}

void ManifestNode::addAttribute(Bytes name, Text value) {
  attributes_.try_emplace(std::move(name), std::move(value));
}

void RawXmlDocument::clear() {
  nodes_.clear();
  nodes_.shrink_to_fit();
  data_.reset();
  lastName_.clear();
  lastValue_.clear();
}

bool RawXmlDocument::hasContent() const { return !nodes_.empty() || data_.has_value(); }

std::span<const uint8_t> RawXmlDocument::dataBlock() const {
  if (!data_ || data_->position >= data_->bytes.size()) {
    return {};
  }
  return std::span<const uint8_t>(data_->bytes).subspan(data_->position);
}

}  // namespace loader
