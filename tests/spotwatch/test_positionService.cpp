// The position service's answers: the plain position text for every request,
// and the position with the count of frames without a marker for "misses".
#include "positionService.h"

#include <gtest/gtest.h>

namespace {

TEST(PositionService, AnswerChosenByTheRequest)
{
    using spotwatch::answerFor;
    using spotwatch::publishPosition;
    publishPosition("");
    EXPECT_EQ(answerFor("misses"), "") << "no frame yet: empty in both forms";
    EXPECT_EQ(answerFor("ask"), "");
    publishPosition("500:375", 0);
    EXPECT_EQ(answerFor("misses"), "500:375:0");
    publishPosition("500:375", 12);
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {"misses", "500:375:12"}, {"hello", "500:375"},
        {"", "500:375"},          {"misses\n", "500:375"}, // only the exact request opts in
        {"Misses", "500:375"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerFor(c.request), c.answer) << c.request;
    publishPosition("");
}

} // namespace
