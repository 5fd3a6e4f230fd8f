#pragma once

namespace qln::test {

struct TestKey {
  const char* public_key;   // base64 DER SubjectPublicKeyInfo
  const char* private_key;  // base64 DER PKCS#8
};

constexpr int kTestKeyCount = 4;
extern const TestKey kTestKeys[kTestKeyCount];

}  // namespace qln::test
