// The native side of the demo: seeded draws, a progress bar, and an archive
// written to a file and read back.

#include <iostream>
#include <memory>
#include <vector>

#include "archive/archive.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/progress_bar.hpp"
#include "module/seeding.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmora_demo <archive path>\n";
    return 2;
  }
  seeding::setGlobalSeed(42);
  std::cout << "  seeded draws after set_seed(42):";
  for (int i = 0; i < 3; i++) std::cout << ' ' << seeding::drawSeed();
  std::cout << '\n';

  auto weights = std::make_shared<std::vector<float>>(std::vector<float>{0.5F, -1.25F, 2.0F});
  auto root = ar::Map::make();
  root->set("type", ar::Value<std::string>::make("demo"));
  root->set("dim", ar::Value<uint64_t>::make(3));
  root->set("weights", ar::ParameterReference::make(*weights, weights));
  {
    auto out = openOutputFile(argv[1], std::ios::binary);
    ar::serialize(root, out);
  }

  auto in = openInputFile(argv[1], std::ios::binary);
  auto loaded = ar::deserialize(in);
  auto restored = loaded->get("weights")->param().moveLoadedParameter();
  std::cout << "  archive " << argv[1] << " read back: type '" << loaded->getAs<std::string>("type")
            << "', dim " << loaded->u64("dim") << ", weights";
  for (float w : restored) std::cout << ' ' << w;
  std::cout << '\n';

  ProgressBar bar("  work", 4);
  for (int i = 0; i < 4; i++) bar.increment();
  bar.close("  work done");
  return 0;
}
