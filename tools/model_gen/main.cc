// model_gen RUN_DIR: writes the default models and motions below
// RUN_DIR/resources. Run by the build.
#include <iostream>

#include "tools/model_gen/gen_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: model_gen RUN_DIR\n";
    return 2;
  }
  return model_gen::WriteDefaultAssets(argv[1]) ? 0 : 1;
}
