// Link addresses: the addresses the cards produce and the exact set the application accepts.
#include <gtest/gtest.h>

#include "pyrelle/widget/WidgetRoute.hpp"
#include "support/CaseNames.hpp"

namespace pyrelle {
namespace {

TEST(WidgetRouteURL, UsesTheConfiguredSchemeOrPyrelle) {
    WidgetBundle plain;
    EXPECT_EQ(WidgetRoute::metric(WidgetMetric::gpuTemperature).url(plain),
              "pyrelle://metric/gpuTemperature");
    EXPECT_EQ(WidgetRoute::overview().url(plain), "pyrelle://overview");
    EXPECT_EQ(WidgetRoute::thermal().url(plain), "pyrelle://thermal");
    WidgetBundle store;
    store.info = {{"PyrelleURLScheme", "kilnview-store"}};
    EXPECT_EQ(WidgetRoute::overview().url(store), "kilnview-store://overview");
    WidgetBundle wrongType;
    wrongType.info = {{"PyrelleURLScheme", 3}};
    EXPECT_EQ(WidgetRoute::thermal().url(wrongType), "pyrelle://thermal");
}

TEST(WidgetRouteURL, EveryRouteParsesBackFromItsAddress) {
    std::vector<WidgetRoute> routes{WidgetRoute::overview(), WidgetRoute::thermal()};
    for (WidgetMetric metric : allWidgetMetrics) routes.push_back(WidgetRoute::metric(metric));
    for (const WidgetRoute& route : routes) {
        EXPECT_EQ(WidgetRoute::parse(route.url(std::string_view("pyrelle"))), route);
        EXPECT_EQ(WidgetRoute::parse(route.url(std::string_view("kilnview-store"))), route);
    }
}

TEST(WidgetRouteParse, AcceptsExactlyTheKnownAddresses) {
    EXPECT_EQ(WidgetRoute::parse("pyrelle://metric/fan"), WidgetRoute::metric(WidgetMetric::fan));
    EXPECT_EQ(WidgetRoute::parse("pyrelle://metric/%66an"), WidgetRoute::metric(WidgetMetric::fan));
    EXPECT_EQ(WidgetRoute::parse("kilnview-store://thermal"), WidgetRoute::thermal());
}

class RefusedAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedAddress, GivesNoRoute) {
    EXPECT_FALSE(WidgetRoute::parse(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RefusedAddress,
    ::testing::Values("pyrelle://metric/fan/", "pyrelle://metric/speed", "pyrelle://overview?x=1",
                      "pyrelle://thermal/", "pyrelle://overview?", "pyrelle://overview#top",
                      "pyrelle://user@overview", "pyrelle://user:secret@overview",
                      "pyrelle://overview:80", "pyrelle://metric", "pyrelle://metric/",
                      "pyrelle://metric//fan", "pyrelle://settings", "pyrelle://Overview",
                      "PYRELLE://overview", "https://overview", "pyrelle:overview",
                      "pyrelle:/overview", "other://overview", "pyrelle://metric/fan%",
                      "pyrelle://metric/fa%6", "pyrelle://metric/fan%00", "pyrelle://metric/fan\n",
                      "pyrelle://over view", "", "pyrelle://", "pyrelle://metric/cpuTemperature?",
                      "pyrelle://\xE6\xB8\xA9"),
    pyrelle::testing::caseNames([](const char* address) {
        return std::string(address).substr(std::string(address).rfind('/', 9) + 1);
    }));

TEST(WidgetRouteScheme, OnlySchemesThatCanFormAnAddressAreValid) {
    EXPECT_TRUE(WidgetRoute::isValidScheme("pyrelle"));
    EXPECT_TRUE(WidgetRoute::isValidScheme("kilnview-store"));
    EXPECT_TRUE(WidgetRoute::isValidScheme("a+b.c"));
    EXPECT_FALSE(WidgetRoute::isValidScheme(""));
    EXPECT_FALSE(WidgetRoute::isValidScheme("1app"));
    EXPECT_FALSE(WidgetRoute::isValidScheme("app scheme"));
    EXPECT_FALSE(WidgetRoute::isValidScheme("a\"><script>"));
}

}  // namespace
}  // namespace pyrelle
