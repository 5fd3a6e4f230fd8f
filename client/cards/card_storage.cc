#include "client/cards/card_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "network/logger.h"
#include "network/text.h"

namespace card_storage {

namespace {

std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value text(isolate, value);
  return *text ? std::string(*text, text.length()) : std::string();
}

// Shortest text that reads back as the same double; JSON has no NaN or
// infinity, so those are written as null like JSON.stringify does.
std::string Number(double value) {
  // The finite check comes first because to_chars would write "nan" or "inf", which no JSON parser
  // accepts.
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  // Without a precision argument to_chars picks the shortest form, so 0.1 gives "0.1". The longest
  // double takes 24 characters, so 32 bytes are enough. No terminating zero is written, hence the
  // end pointer below.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string FileName(const std::string& card_name, const std::string& directory) {
  std::string name = Utf8ToAnsi(card_name);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  // Overwrites the second dot of each pair and searches again from the same place, so longer runs
  // are broken up too: "...." becomes "._.." and then "._._". A single dot stays.
  for (std::string::size_type at = name.find(".."); at != std::string::npos;
       at = name.find("..", at)) {
    name[at + 1] = '_';
  }
  return directory + "/" + name + ".json";
}

std::string Quote(const std::string& utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    // The unsigned copy matters where char is signed: UTF-8 bytes from 0x80 up would compare as
    // negative, pass the "< 0x20" test and be escaped one by one.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

constexpr int kMaxDepth = 100;

// Writes JSON for one value; false with `problem` set for what JSON cannot
// hold. `ancestors` are the objects being written around it.
// The text stops at `limit` bytes as it is written: a value shared many
// times over (one long string in every element of an array) would
// otherwise grow far beyond the heap it comes from.
class Writer {
 public:
  Writer(v8::Local<v8::Context> context, long long limit, std::string* problem)
      : context_(context), isolate_(context->GetIsolate()), limit_(limit), problem_(problem) {}

  bool Value(v8::Local<v8::Value> value, const std::string& path, std::string* out) {
    if (value->IsString()) {
      // Each UTF-16 unit is at least one byte of text: known too long
      // before it is copied.
      if (!Fits(out->size() + value.As<v8::String>()->Length())) return false;
      *out += Quote(ToUtf8(isolate_, value));
    } else if (value->IsStringObject()) {
      // Its toString runs, and may be stopped: nothing more is read then,
      // as the next call into the script would start it afresh.
      v8::Local<v8::String> text;
      if (!value->ToString(context_).ToLocal(&text)) return Fail("reading " + path + " threw");
      if (!Fits(out->size() + text->Length())) return false;
      *out += Quote(ToUtf8(isolate_, text));
    } else if (value->IsBoolean()) {
      *out += value->IsTrue() ? "true" : "false";
    } else if (value->IsBooleanObject()) {
      *out += value.As<v8::BooleanObject>()->ValueOf() ? "true" : "false";
    } else if (value->IsNumber()) {
      *out += Number(value.As<v8::Number>()->Value());
    } else if (value->IsNumberObject()) {
      *out += Number(value.As<v8::NumberObject>()->ValueOf());
    } else if (value->IsNull() || value->IsUndefined()) {
      *out += "null";
    } else if (value->IsFunction()) {
      return Fail("a function at " + path);
    } else if (value->IsObject()) {
      return Object(value.As<v8::Object>(), path, out);
    } else {
      return Fail("a value JSON cannot hold (" + ToUtf8(isolate_, value->TypeOf(isolate_)) +
                  ") at " + path);
    }
    return Fits(out->size());
  }

  // Own enumerable properties; `{"key": value,"key": value}`, arrays as
  // `[a,b]`. An undefined property is left out, as JSON.stringify does.
  bool Object(v8::Local<v8::Object> object, const std::string& path, std::string* out) {
    for (const auto& ancestor : ancestors_) {
      if (ancestor->StrictEquals(object)) return Fail("a cycle at " + path);
    }
    if (ancestors_.size() >= kMaxDepth) return Fail("nesting deeper than 100 at " + path);
    ancestors_.push_back(object);
    const bool array = object->IsArray();
    *out += array ? "[" : "{";
    v8::Local<v8::Array> keys;
    v8::TryCatch try_catch(isolate_);
    if (!object->GetOwnPropertyNames(context_).ToLocal(&keys)) return Fail("unreadable " + path);
    bool first = true;
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> value;
      if (!keys->Get(context_, i).ToLocal(&key) || !object->Get(context_, key).ToLocal(&value)) {
        return Fail("reading " + path + " threw");
      }
      const std::string name = ToUtf8(isolate_, key);
      if (!array && value->IsUndefined()) continue;
      if (!first) *out += ",";
      first = false;
      if (!array) *out += Quote(name) + ": ";
      if (!Value(value, path + (array ? "[" + name + "]" : "." + name), out)) return false;
    }
    *out += array ? "]" : "}";
    ancestors_.pop_back();
    return Fits(out->size());
  }

 private:
  bool Fits(std::size_t size) {
    if (static_cast<long long>(size) <= limit_) return true;
    return Fail("more than " + std::to_string(limit_) + " bytes, over max_local_storage_size (" +
                std::to_string(limit_) + ")");
  }

  bool Fail(const std::string& problem) {
    *problem_ = problem;
    return false;
  }

  v8::Local<v8::Context> context_;
  v8::Isolate* isolate_;
  long long limit_;
  std::string* problem_;
  std::vector<v8::Local<v8::Object>> ancestors_;
};

}  // namespace

std::string Serialize(v8::Local<v8::Context> context, v8::Local<v8::Object> object, int limit,
                      std::string* problem) {
  v8::HandleScope handle_scope(context->GetIsolate());
  std::string text;
  std::string found;
  Writer writer(context, limit, &found);
  if (!writer.Object(object, "Card.storage", &text)) {
    if (problem) *problem = found;
    return std::string();
  }
  if (problem) problem->clear();
  return text;
}

// Does not track whether it is inside a string, so it expects JSON on one line: a line break
// between two tokens would be escaped as well. Byte 0x7F stays, as JSON allows it raw.
std::string EscapeRawControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path target(path);
  // The error code keeps this from throwing. A folder that could not be made shows up as the
  // failing open below.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  // write may take only part of the text, so the loop goes on from what is done. Empty text skips
  // the loop and still gives an empty file.
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      written = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Some write errors are reported only at close, so a failing close keeps the old file in place.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // The temporary file lies in the target's folder, hence on the same file system, where rename
  // replaces the target in one step.
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  Logger::Error("Cannot write card storage : %s", path);
  return false;
}

}  // namespace card_storage
