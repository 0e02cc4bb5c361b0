// The browser operation: a URL that no desktop handler takes is refused with
// BrowserOpen (nothing is launched).
#include "core/auth/browser.h"

#include <gtest/gtest.h>

namespace {

TEST(Browser, UnhandledSchemeIsBrowserOpen) {
    auto r = core::auth::browser::open_system_browser_for_testing("x-quillory-no-handler://nothing");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::auth::AuthError::Kind::BrowserOpen);
}

}  // namespace
