/*
 * Tests `python::Membuf`, a stream buffer that reads a fixed byte range in place. It checks that
 * reads stop at the end of the range and that the buffer reports no position. It also checks that
 * whole saved models load through it, and that models cut short are refused.
 */
#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <string>

#include "kesh/train/membuf.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_test_support.hpp"

namespace velmora::kesh {
namespace {

TEST(MembufTest, ReadsTheRangeInPlaceAndEndsAtItsEnd) {
  const std::string bytes = "abcdef";
  // The range [1, 4) of "abcdef" is exactly "bcd".
  python::Membuf buffer(bytes.data() + 1, bytes.data() + 4);
  std::istream input(&buffer);
  std::string read(3, '\0');
  ASSERT_TRUE(input.read(read.data(), 3));
  EXPECT_EQ(read, "bcd");
  // Reading past the range gives end of file, not the byte that follows it in memory.
  EXPECT_EQ(input.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(input.eof());
}

TEST(MembufTest, EmptyRangeIsAtEndOfFileAndCannotSeek) {
  const char* none = "";
  python::Membuf buffer(none, none);
  std::istream input(&buffer);
  EXPECT_EQ(input.get(), std::char_traits<char>::eof());

  const std::string bytes = "xyz";
  python::Membuf other(bytes.data(), bytes.data() + bytes.size());
  std::istream seeking(&other);
  // A position of −1 shows that the buffer does not support seeking.
  EXPECT_EQ(seeking.tellg(), std::streampos(-1));
}

// Pickled models are read through a Membuf, a stream that cannot tell its
// length: the model reader must still read whole models and refuse cut ones.
TEST(MembufTest, ModelsLoadFromAnUnseekableRange) {
  auto model = testing::smallModel();
  std::ostringstream output;
  model->save(output);
  const std::string bytes = output.str();

  python::Membuf buffer(bytes.data(), bytes.data() + bytes.size());
  std::istream input(&buffer);
  auto loaded = Model::load(input);
  // Equal flattened parameters show that the whole model was read.
  EXPECT_EQ(loaded->getFlattenedParameters(), model->getFlattenedParameters());

  // Cuts at the start, the middle and one byte short; each must fail the load.
  for (size_t cut : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    python::Membuf shortBuffer(bytes.data(), bytes.data() + cut);
    std::istream shortInput(&shortBuffer);
    EXPECT_ANY_THROW(Model::load(shortInput)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velmora::kesh
