/*
 * These tests pin down how Result, Status and capture behave. A Result holds a value only when it
 * is built from one, and reading a failed Result throws FailedResultAccess. Status::at copies the
 * status and fills in only the location fields it is given, leaving the receiver unchanged.
 * capture turns an exception that escapes a step into a Status whose kind follows the exception's
 * type.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/status.hpp"

namespace core = plimso::core;

TEST(Result, OkMeansItHoldsAValue) {
    core::Result<std::string> value = std::string("seven");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "seven");
    EXPECT_TRUE(value.status().ok());

    // The first argument of os_error comes back from err(); ENOENT is the errno value being
    // reported.
    core::Result<int> failed = core::Status::os_error(ENOENT, "f");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().err(), ENOENT);
    EXPECT_THROW(failed.value(), core::FailedResultAccess);
    EXPECT_THROW(*failed, core::FailedResultAccess);

    // A success holds no value: made into a Result, it is a fault of ours.
    core::Result<int> none = core::Status::success();
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(none.status().kind(), core::Kind::internal);
    EXPECT_THROW(none.value(), core::FailedResultAccess);
}

TEST(Status, AtAddsWhereAFailureHappened) {
    const core::Status parsed = core::Status::xml_syntax(4, 3, 9, "mismatched tag");
    const core::Status named = parsed.at({.path = "a.xml"});
    EXPECT_EQ(named.path(), "a.xml");
    EXPECT_EQ(named.line(), 3);  // not given: kept
    EXPECT_EQ(named.column(), 9);
    // A partial location replaces only the fields it names: the line becomes 5, while the path
    // "a.xml" set by the earlier at survives.
    EXPECT_EQ(named.at({.line = 5}).line(), 5);
    EXPECT_EQ(named.at({.line = 5}).path(), "a.xml");
    EXPECT_TRUE(parsed.path().empty());  // the original stays as it was
    // A success carries no location, so at adds nothing to it.
    EXPECT_TRUE(core::Status::success().at({.path = "a.xml", .line = 2}).path().empty());
}

// Whatever escapes a step is a fault of ours, never the user's input, except
// a failed allocation.
TEST(Capture, ExceptionsBecomeStatusesByTheirCause) {
    struct Case {
        std::function<void()> fail;
        core::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, core::Kind::no_memory, ""},
        {[] { throw std::runtime_error("boom"); }, core::Kind::internal, "boom"},
        {[] { (void)std::optional<int>().value(); }, core::Kind::internal, "bad optional access"},
        {[] { throw 42; }, core::Kind::internal, "unknown failure"},
        {[] { (void)core::Result<int>(core::Status::cancelled()).value(); }, core::Kind::internal,
         "the value of a failed Result"},
    };
    for (const Case& c : cases) {
        // Each case throws before the return is reached, so any success here would mean capture
        // let the exception pass unconverted.
        const core::Status s = core::capture([&] {
            c.fail();
            return core::Status::success();
        });
        EXPECT_EQ(s.kind(), c.kind) << c.message;
        // A bad_alloc keeps an empty message, a std exception keeps its what() text, and a thrown
        // int gets the fixed text "unknown failure".
        EXPECT_EQ(s.message(), c.message);
    }
}
