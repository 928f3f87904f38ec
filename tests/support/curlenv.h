#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace testing_support {

// Initialises libcurl once for a test program, as the application's main does.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    void TearDown() override { curl_global_cleanup(); }
};

}  // namespace testing_support
