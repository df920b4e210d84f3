#include "sourceinfo/metadata_json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sourceinfo/json_reader.h"

namespace qv {
namespace {

// The reader hands over the document value by value and we keep only what a
// record holds: a value no field takes is passed over with a depth count, so
// an answer's nesting costs a bit per level and its other texts nothing.

// Failures carry the path to the value that failed, built on the way out:
// a leaf gives ": not a text", a field prefixes ".name", a list entry "[i]".
Error notA(const char* what) { return Error::of(std::string(": not ") + what); }

Error atField(std::string_view key, const Error& inner) {
  return Error::of("." + std::string(key) + inner.text());
}

Error atEntry(size_t index, const Error& inner) {
  return Error::of("[" + std::to_string(index) + "]" + inner.text());
}

Error finish(const Error& err) {
  if (!err) return err;
  std::string_view path = err.text();
  if (path.starts_with(".")) path.remove_prefix(1);
  else if (path.starts_with(": ")) path.remove_prefix(2);
  return Error::of("json: " + std::string(path));
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

struct Step;

// An open container being decoded: told the keys and the values directly
// inside it, and when a container value it handed on has ended.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void key(const JsonText& key) { (void)key; }
  virtual Step value(const JsonValue& v) = 0;
  // The container value handed on by the last step has ended with err.
  virtual void childDone(Error err) = 0;
  // This frame's own container has ended: its outcome.
  virtual Error end() = 0;
};

// What a value's start asks of the reader: a container to decode in a frame
// of its own, or one to pass over; err is the failure of a scalar or of a
// container of the wrong type (which is passed over).
struct Step {
  Error err;
  std::unique_ptr<Frame> frame;
  bool skip = false;
};

Step passOver(const JsonValue& v) {
  Step step;
  step.skip = v.opens();
  return step;
}

Step wrongType(const JsonValue& v, const char* what) {
  Step step = passOver(v);
  step.err = notA(what);
  return step;
}

Step descend(std::unique_ptr<Frame> frame) {
  Step step;
  step.frame = std::move(frame);
  return step;
}

// Each readValue leaves out as it is for a null, and otherwise decodes the
// value into it or says why it does not fit.
Step readValue(std::string& out, const JsonValue& v) {
  if (v.kind == JsonKind::null) return {};
  if (v.kind != JsonKind::text) return wrongType(v, "a text");
  out = v.text.decode();
  return {};
}

Step readValue(int64_t& out, const JsonValue& v) {
  if (v.kind == JsonKind::null) return {};
  // Integers without fraction or exponent only: the reader gives anything
  // else, and integers beyond 64 bits, as other numbers.
  if (v.kind != JsonKind::integer) return wrongType(v, "a signed 64-bit integer");
  out = v.integer;
  return {};
}

template <class Record>
Step readValue(Record& out, const JsonValue& v);

template <class T>
Step readValue(std::vector<T>& out, const JsonValue& v);

template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> named(std::string_view key, T Record::*member) {
  return {key, member};
}

// The fields of each record in declaration order, the order in which a
// failure is looked for.
template <class Record>
constexpr auto kFields = nullptr;
template <>
constexpr auto kFields<MDDOIP> = std::tuple{named("ip_address", &MDDOIP::IP)};
template <>
constexpr auto kFields<MDDOPublic> =
    std::tuple{named("ipv4", &MDDOPublic::IPv4), named("ipv6", &MDDOPublic::IPv6),
               named("anchor_ipv4", &MDDOPublic::Anchor)};
template <>
constexpr auto kFields<MDDOInterface> = std::tuple{named("public", &MDDOInterface::Public)};
template <>
constexpr auto kFields<MetadataDigitalOcean> = std::tuple{
    named("droplet_id", &MetadataDigitalOcean::DropletID),
    named("region", &MetadataDigitalOcean::Region),
    named("interfaces", &MetadataDigitalOcean::Interfaces),
    named("floating_ip", &MetadataDigitalOcean::FloatingIP),
    named("tags", &MetadataDigitalOcean::Tags)};
template <>
constexpr auto kFields<MDGCPAccessConfig> =
    std::tuple{named("externalIp", &MDGCPAccessConfig::ExternalIP)};
template <>
constexpr auto kFields<MDGCPAC> = std::tuple{named("accessConfigs", &MDGCPAC::AccessConfigs)};

// Calls f(index, field) for each field of Record in order.
template <class Record, class F>
void forEachField(F&& f) {
  size_t i = 0;
  std::apply([&](const auto&... field) { (f(i++, field), ...); }, kFields<Record>);
}

template <class Record>
constexpr size_t longestName() {
  return std::apply([](const auto&... field) { return std::max({field.key.size()...}); },
                    kFields<Record>);
}

// The key that holds a field so far, and what its value gave.
struct Pick {
  bool taken = false;
  std::string key;
  Error err;
};

// Whether key takes the field from the one that holds it: the exact
// spelling first, else the first in byte order; a key written again takes
// it back with its later value.
bool outranks(const Pick& held, std::string_view key, std::string_view name) {
  if (!held.taken || key == held.key) return true;
  if (held.key == name) return false;
  return key == name || key < held.key;
}

template <class Record>
class ObjectFrame : public Frame {
 public:
  explicit ObjectFrame(Record& out) : out_(out) {}

  void key(const JsonText& raw) override {
    pending_ = kNone;
    // Each byte of a field's name takes at most six in the text ("\u0041"):
    // a longer key names no field, and is not decoded.
    if (raw.raw.size() > 6 * kLongestName) return;
    std::string key = raw.decode();
    forEachField<Record>([&](size_t i, const auto& field) {
      if (equalFold(key, field.key) && outranks(picks_[i], key, field.key)) {
        picks_[i].taken = true;
        picks_[i].key = key;
        picks_[i].err = Error();
        pending_ = i;
      }
    });
  }

  Step value(const JsonValue& v) override {
    if (pending_ == kNone) return passOver(v);
    Step step;
    forEachField<Record>([&](size_t i, const auto& field) {
      if (i != pending_) return;
      // A key that outranks the one before replaces its value whole.
      auto& member = out_.*field.member;
      member = std::remove_reference_t<decltype(member)>();
      step = readValue(member, v);
    });
    picks_[pending_].err = step.err;
    return step;
  }

  void childDone(Error err) override { picks_[pending_].err = std::move(err); }

  Error end() override {
    Error err;
    forEachField<Record>([&](size_t i, const auto& field) {
      if (!err && picks_[i].err) err = atField(field.key, picks_[i].err);
    });
    return err;
  }

 private:
  static constexpr size_t kNone = size_t(-1);
  static constexpr size_t kLongestName = longestName<Record>();
  Record& out_;
  std::array<Pick, std::tuple_size_v<decltype(kFields<Record>)>> picks_;
  size_t pending_ = kNone;
};

// Entries after the first that fails are passed over: the failure names it.
template <class T>
class ListFrame : public Frame {
 public:
  explicit ListFrame(std::vector<T>& out) : out_(out) {}

  Step value(const JsonValue& v) override {
    if (err_) return passOver(v);
    out_.emplace_back();
    Step step = readValue(out_.back(), v);
    childDone(step.err);
    return step;
  }

  void childDone(Error err) override {
    if (err) err_ = atEntry(out_.size() - 1, err);
  }

  Error end() override { return err_; }

 private:
  std::vector<T>& out_;
  Error err_;
};

// The document itself: one value.
template <class T>
class DocumentFrame : public Frame {
 public:
  explicit DocumentFrame(T& out) : out_(out) {}
  Step value(const JsonValue& v) override {
    Step step = readValue(out_, v);
    err_ = step.err;
    return step;
  }
  void childDone(Error err) override { err_ = std::move(err); }
  Error end() override { return err_; }

 private:
  T& out_;
  Error err_;
};

template <class Record>
Step readValue(Record& out, const JsonValue& v) {
  if (v.kind == JsonKind::null) return {};
  if (v.kind != JsonKind::object) return wrongType(v, "an object");
  return descend(std::make_unique<ObjectFrame<Record>>(out));
}

template <class T>
Step readValue(std::vector<T>& out, const JsonValue& v) {
  if (v.kind == JsonKind::null) return {};
  if (v.kind != JsonKind::list) return wrongType(v, "a list");
  return descend(std::make_unique<ListFrame<T>>(out));
}

// The reader's values, onto the frames. A value that does not fit is
// remembered and the reading goes on, since a text that is not one JSON
// value fails as such wherever its fault lies.
class Reader : public JsonHandler {
 public:
  explicit Reader(std::unique_ptr<Frame> document) { frames_.push_back(std::move(document)); }

  // The document's outcome once it was read whole.
  Error result() { return frames_.front()->end(); }

  void value(const JsonValue& v) override {
    if (skipDepth_ > 0) {
      if (v.opens()) skipDepth_++;
      return;
    }
    Step step = frames_.back()->value(v);
    if (step.frame) frames_.push_back(std::move(step.frame));
    else if (step.skip) skipDepth_ = 1;
  }

  void key(const JsonText& key) override {
    if (skipDepth_ == 0) frames_.back()->key(key);
  }

  void end() override {
    if (skipDepth_ > 0) {
      skipDepth_--;
      return;
    }
    Error err = frames_.back()->end();
    frames_.pop_back();
    frames_.back()->childDone(std::move(err));
  }

 private:
  // At most one per level of the records; the document at the bottom.
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t skipDepth_ = 0;  // levels open inside a value passed over
};

template <class T>
Error decodeDocument(std::string_view text, T& out) {
  out = T();
  Reader reader(std::make_unique<DocumentFrame<T>>(out));
  if (!readJson(text, reader)) return Error::of("json: not one JSON value");
  return finish(reader.result());
}

}  // namespace

Error decodeMetadataDigitalOcean(std::string_view text, MetadataDigitalOcean& out) {
  return decodeDocument(text, out);
}

Error decodeGCPInterfaces(std::string_view text, std::vector<MDGCPAC>& out) {
  return decodeDocument(text, out);
}

}  // namespace qv
