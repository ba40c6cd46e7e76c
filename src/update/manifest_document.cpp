#include "update/manifest_document.h"

#include <utility>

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
  dataStreamed_ = false;
  lastName_.clear();
  lastValue_.clear();
}

void RawXmlDocument::setStreamedDataNode(Bytes lastName, Bytes lastValue) {
  clear();
  dataStreamed_ = true;
  lastName_ = std::move(lastName);
  lastValue_ = std::move(lastValue);
}

bool RawXmlDocument::hasContent() const {
  return !nodes_.empty() || data_.has_value() || dataStreamed_;
}

std::span<const uint8_t> RawXmlDocument::dataBlock() const {
  if (!data_ || data_->position >= data_->bytes.size()) {
    return {};
  }
  return std::span<const uint8_t>(data_->bytes).subspan(data_->position);
}

}  // namespace loader
