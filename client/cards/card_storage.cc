#include "client/cards/card_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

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
  if (!std::isfinite(value)) return "null";
  char buffer[32];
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
  for (std::string::size_type at = name.find(".."); at != std::string::npos;
       at = name.find("..", at)) {
    name[at + 1] = '_';
  }
  return directory + "/" + name + ".json";
}

std::string Quote(const std::string& utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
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

std::string Serialize(v8::Local<v8::Context> context, v8::Local<v8::Object> object, int limit) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::HandleScope handle_scope(isolate);
  v8::TryCatch try_catch(isolate);  // a throwing getter ends the entries
  std::string text = "{";
  bool first = true;
  v8::Local<v8::Array> keys;
  if (object->GetOwnPropertyNames(context).ToLocal(&keys)) {
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      if (static_cast<long long>(text.size()) >= limit) break;
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> value;
      if (!keys->Get(context, i).ToLocal(&key) || !object->Get(context, key).ToLocal(&value)) {
        break;
      }
      std::string written;
      if (value->IsString() || value->IsStringObject()) {
        written = Quote(ToUtf8(isolate, value));
      } else if (value->IsBoolean()) {
        written = value->IsTrue() ? "true" : "false";
      } else if (value->IsNumber()) {
        written = Number(value.As<v8::Number>()->Value());
      } else {
        continue;
      }
      if (!first) text += ",";
      first = false;
      text += Quote(ToUtf8(isolate, key)) + ": " + written;
    }
  }
  return text + "}";
}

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
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      written = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  Logger::Error("Cannot write card storage : %s", path);
  return false;
}

}  // namespace card_storage
