// Loading a plug-in by path and finding its entry points by name.
#include "platform/dynamic_library.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <utility>

namespace vexa {
namespace {

using TAnswer = int (*)(int);

TEST(DynamicLibrary, ExportedEntryPointIsCalled) {
    TDynamicLibrary library(VEXA_TEST_PLUGIN);
    ASSERT_TRUE(library.Loaded()) << library.LastError();
    EXPECT_TRUE(library.LastError().empty());
    const auto answer = library.Symbol<TAnswer>("VexaTestPluginAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
}

TEST(DynamicLibrary, MissingOrHiddenEntryPointIsNull) {
    TDynamicLibrary library(VEXA_TEST_PLUGIN);
    ASSERT_TRUE(library.Loaded()) << library.LastError();
    EXPECT_EQ(library.Symbol<TAnswer>("NoSuchEntry"), nullptr);
    EXPECT_NE(library.LastError().find("NoSuchEntry"), std::string::npos) << library.LastError();
    EXPECT_EQ(library.Symbol<int (*)()>("VexaTestPluginHidden"), nullptr);
    EXPECT_EQ(library.Symbol<TAnswer>(""), nullptr);
    // A later success clears the error.
    EXPECT_NE(library.Symbol<TAnswer>("VexaTestPluginAnswer"), nullptr);
    EXPECT_TRUE(library.LastError().empty());
}

TEST(DynamicLibrary, MissingFileFailsWithAReason) {
    test_support::TTempFolder folder;
    TDynamicLibrary library(folder / "Pubrelay.so");
    EXPECT_FALSE(library.Loaded());
    EXPECT_NE(library.LastError().find("Pubrelay.so"), std::string::npos) << library.LastError();
    EXPECT_EQ(library.Symbol<TAnswer>("VexaTestPluginAnswer"), nullptr);

    // A bare name is looked up in the current folder, never on the library search path.
    EXPECT_FALSE(library.Load("libc.so.6"));
    EXPECT_FALSE(library.Load(""));
}

TEST(DynamicLibrary, OwnershipMovesAndUnloadForgets) {
    TDynamicLibrary first(VEXA_TEST_PLUGIN);
    ASSERT_TRUE(first.Loaded()) << first.LastError();
    TDynamicLibrary second(std::move(first));
    EXPECT_FALSE(first.Loaded()); // NOLINT(bugprone-use-after-move): moved-from is empty
    first = TDynamicLibrary();    // destroying an empty owner unloads nothing
    ASSERT_TRUE(second.Loaded());
    // Still loaded: the moved-from owner did not close it.
    const auto answer = second.Symbol<TAnswer>("VexaTestPluginAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(1), 3);

    TDynamicLibrary third;
    third = std::move(second);
    EXPECT_FALSE(second.Loaded()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(third.Loaded());

    third.Unload();
    EXPECT_FALSE(third.Loaded());
    EXPECT_EQ(third.Symbol<TAnswer>("VexaTestPluginAnswer"), nullptr);
    third.Unload(); // twice is harmless
    EXPECT_TRUE(third.Load(VEXA_TEST_PLUGIN));
}

} // namespace
} // namespace vexa
