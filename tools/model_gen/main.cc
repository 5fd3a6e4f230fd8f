// model_gen RUN_DIR: writes the default models and motions below
// RUN_DIR/resources. Run by the build.
// model_gen --fuzz-seeds FOLDER: small models and a motion with morphs and
// face keys for the model fuzzer's seeds (tests/fuzz/corpus/fuzz_models).
// model_gen --physics-fixtures FOLDER: the small physics test models and
// their malformed variants (more of the fuzzer's seeds).
#include <cstring>
#include <iostream>
#include <string>

#include "tools/model_gen/gen_model.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--fuzz-seeds") == 0)
    return model_gen::WriteFuzzSeeds(argv[2]) ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--physics-fixtures") == 0)
    return model_gen::WritePhysicsFixtures(argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::cerr << "usage: model_gen RUN_DIR | --fuzz-seeds FOLDER | --physics-fixtures FOLDER\n";
    return 2;
  }
  return model_gen::WriteDefaultAssets(argv[1]) ? 0 : 1;
}
