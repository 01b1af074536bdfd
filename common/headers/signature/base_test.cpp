/*
 * Checks the strategy lookup, the block counts and the printed names of size classes, for valid
 * values and for values just outside the range. Most tests walk a small table of inputs and
 * expected results, so a new digest type or size class needs a new row here. An invalid digest
 * type ends the process and is checked by a death test, while an invalid size class is checked
 * through the exception it throws.
 */
#include "common/headers/signature/base.h"

#include <sstream>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

namespace {

TEST(ObjectSignatureBase, EachTypeHasItsOwnSharedStrategyOfTheMatchingClass) {
  const std::type_info* expected[] = {
      &typeid(OpenSslDigestStrategy<0>), &typeid(OpenSslDigestStrategy<1>),
      &typeid(OpenSslDigestStrategy<2>), &typeid(OpenSslDigestStrategy<3>),
      &typeid(OpenSslDigestStrategy<4>), &typeid(OpenSslDigestStrategy<5>),
  };
  for (int type = 0; type < ObjectSignatureBase::kDigestTypeCount; ++type) {
    auto strategy = ObjectSignatureBase::getStrategy(type);
    ASSERT_NE(strategy, nullptr);
    // typeid on this reference gives the class of the object behind it, so a strategy at the wrong
    // place in the table is noticed.
    const DigestStrategy& object = *strategy;
    EXPECT_EQ(typeid(object), *expected[type]) << type;
    EXPECT_EQ(ObjectSignatureBase::getStrategy(type), strategy) << "one object per type";
  }
}

TEST(ObjectSignatureBaseDeathTest, InvalidDigestTypeEndsTheProcessNamingIt) {
  // 6 is the first value above the valid range and -1 the first below it. EXPECT_DEATH runs the
  // call in a child process, so the loop goes on.
  for (int type : {6, -1, 1000}) {
    std::string pattern =
        "common/headers/signature/base.cpp:[0-9]+:"
        "ObjectSignatureBase::getStrategy: Invalid digest type \\(" +
        std::to_string(type) + "\\)\\.";
    EXPECT_DEATH(ObjectSignatureBase::getStrategy(type), pattern) << type;
  }
}

TEST(ObjectSignatureBase, BlockCountsOfEachSizeClass) {
  const struct {
    ObjectSignatureBase::SizeType size;
    std::uint64_t blocks;
  } cases[] = {
      {ObjectSignatureBase::meta_1K, 1},   {ObjectSignatureBase::data_4K, 2},
      {ObjectSignatureBase::data_8K, 4},   {ObjectSignatureBase::data_16K, 8},
      {ObjectSignatureBase::data_32K, 16}, {ObjectSignatureBase::data_64K, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectSignatureBase::getNumBlocks(c.size), c.blocks);
}

TEST(ObjectSignatureBase, BlockCountOfAnInvalidClassThrowsCarryingIt) {
  // 0 and 7 are named enumerators that stand for no object size; -3 has no name at all. The
  // enumeration has int as its fixed underlying type, so each cast is well defined.
  for (int value : {0, 7, -3}) {
    auto size = static_cast<ObjectSignatureBase::SizeType>(value);
    try {
      ObjectSignatureBase::getNumBlocks(size);
      ADD_FAILURE() << "no exception for " << value;
    } catch (const ObjectSignatureException& e) {
      const ObjectSignatureBase::SizeType* carried = boost::get_error_info<SizeTypeTag>(e);
      // get_error_info returns null when nothing is attached under the tag, so this must come
      // before the dereference.
      ASSERT_NE(carried, nullptr);
      EXPECT_EQ(*carried, size);
      std::string text = boost::diagnostic_information(e);
      std::ostringstream shown;
      shown << size;
      // The diagnostic text shows the value through the stream operator, so 0 appears as "unknown"
      // and -3 as "<<unknown value: -3>>".
      EXPECT_NE(text.find("] = " + shown.str() + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("getNumBlocks"), std::string::npos) << text;
      EXPECT_NE(text.find("common/headers/signature/base.cpp"), std::string::npos) << text;
    }
  }
}

TEST(ObjectSignatureBase, SizeTypeTextForms) {
  const struct {
    int value;
    const char* text;
  } cases[] = {
      {0, "unknown"},
      {1, "meta_1K"},
      {2, "data_4K"},
      {3, "data_8K"},
      {4, "data_16K"},
      {5, "data_32K"},
      {6, "data_64K"},
      {7, "size_type_count"},
      {9, "<<unknown value: 9>>"},
      {-2, "<<unknown value: -2>>"},
  };
  // 7 still prints a name, as size_type_count is an enumerator; 9 and -2 take the fallback form.
  for (const auto& c : cases) {
    std::ostringstream out;
    out << static_cast<ObjectSignatureBase::SizeType>(c.value);
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
