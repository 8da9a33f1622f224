/*
 * Checks a Result once and, on failure, streams its error text into the gtest message.
 */
#pragma once
// Assertions for Result values that print the error's message on failure.

#include <gtest/gtest.h>

// The reference keeps a temporary result alive for both uses. ASSERT_TRUE returns on failure, so
// the calling function must return void.
#define ASSERT_OK(expr)                                                          \
  do {                                                                           \
    const auto& corvane_result_ = (expr);                                        \
    ASSERT_TRUE(corvane_result_.has_value()) << corvane_result_.error().Message; \
  } while (0)

#define EXPECT_OK(expr)                                                          \
  do {                                                                           \
    const auto& corvane_result_ = (expr);                                        \
    EXPECT_TRUE(corvane_result_.has_value()) << corvane_result_.error().Message; \
  } while (0)
