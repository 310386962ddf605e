// Leaving classes out of a source: what goes with a left-out component and what stays.
#include <gtest/gtest.h>

#include "LeaveOut.h"
#include "ReleaseOverlay.h"

namespace {
Json Source()
{
    return Json::parse(R"json({
  "classes": {"Keep": "0x04000001", "Gone": "0x04000002", "Filter": "0x02000003", "GoneFilter": "0x02000004",
              "Restricted": "0x80000005"},
  "restrictedInterfaces": [{"name": "R", "class": "Restricted", "interface": 7}],
  "singletons": [{"class": "Gone"}, {"class": "Keep", "push": ["R"]}],
  "eventSources": [{"class": "Gone", "push": ["R"]}],
  "receivers": [{"class": "Keep"}, {"name": "g", "class": "Gone"}],
  "filters": [{"name": "pass", "class": "Filter"}, {"name": "gf", "class": "GoneFilter"}],
  "routes": {
    "A": [{"filter": "pass", "pass": [{"sync": "Keep"}, {"deferred": "g"}], "fail": [{"sync": "g"}]}],
    "B": [{"filter": "pass", "pass": [{"sync": "g"}]}],
    "C": [{"filter": "gf", "pass": [{"sync": "Keep"}]}, {"filter": "pass", "pass": [{"end": true}]}]
  }
})json");
}

TEST(LeaveOut, DropsTheComponentsOfLeftOutClassesAndWhatNamesThem)
{
    Json result = LeaveOutClasses(Source(), {0x04000002, 0x02000004, 0x80000005});
    EXPECT_EQ(result["restrictedInterfaces"], Json::array());
    EXPECT_EQ(result["singletons"], Json::parse(R"([{"class": "Keep", "push": []}])"));
    EXPECT_EQ(result["eventSources"], Json::array());
    EXPECT_EQ(result["receivers"], Json::parse(R"([{"class": "Keep"}])"));
    EXPECT_EQ(result["filters"], Json::parse(R"([{"name": "pass", "class": "Filter"}])"));
    // Routes keep what still leads somewhere; a route left empty goes.
    EXPECT_EQ(result["routes"], Json::parse(R"({
      "A": [{"filter": "pass", "pass": [{"sync": "Keep"}], "fail": []}],
      "C": [{"filter": "pass", "pass": [{"end": true}]}]})"));
    EXPECT_EQ(result["classes"], Source()["classes"]);
}

TEST(LeaveOut, PushesByIndexFollowTheirInterface)
{
    Json source = Json::parse(R"json({
  "classes": {"Keep": "0x04000001", "GoneRestricted": "0x80000002", "Restricted": "0x80000003"},
  "restrictedInterfaces": [{"name": "A", "class": "Restricted", "interface": 1},
                           {"name": "B", "class": "GoneRestricted", "interface": 2},
                           {"name": "C", "class": "Restricted", "interface": 3}],
  "receivers": [{"class": "Keep", "push": [2, "C", 1, 0, 9]}]
})json");
    Json result = LeaveOutClasses(source, {0x80000002});
    EXPECT_EQ(result["restrictedInterfaces"],
              Json::parse(R"([{"name": "A", "class": "Restricted", "interface": 1},
                              {"name": "C", "class": "Restricted", "interface": 3}])"));
    // C is now index 1; B's push goes; A stays 0; an index beyond the list is left for the compiler.
    EXPECT_EQ(result["receivers"][0]["push"], Json::parse(R"([1, "C", 0, 9])"));
}

TEST(LeaveOut, NothingLeftOutChangesNothing)
{
    EXPECT_EQ(LeaveOutClasses(Source(), {}), Source());
}
} // namespace

// A release without a class: its components go as with a left-out class, and so does its name in
// every module's class list; a name the source does not define is refused.
TEST(LeaveOut, AbsentClassesLeaveTheModulesClassListsToo)
{
    Json source = Source();
    source["modules"] = Json::parse(R"([{"name": "m", "classes": ["Keep", "Gone", "Filter", "GoneFilter"]},
                                        {"name": "n", "classes": ["Gone"]}])");
    Json result = DropAbsentClasses(source, {"Gone", "GoneFilter"});
    EXPECT_EQ(result["modules"][0]["classes"], Json::parse(R"(["Keep", "Filter"])"));
    EXPECT_EQ(result["modules"][1]["classes"], Json::array());
    EXPECT_EQ(result["receivers"], Json::parse(R"([{"class": "Keep"}])"));
    EXPECT_EQ(result["filters"], Json::parse(R"([{"name": "pass", "class": "Filter"}])"));
    EXPECT_EQ(result["routes"], LeaveOutClasses(source, {0x04000002, 0x02000004})["routes"]);

    EXPECT_EQ(DropAbsentClasses(source, {}), source);
    EXPECT_THROW(DropAbsentClasses(source, {"Missing"}), ConfigError);
}

// A release's overlay: the components of a left-out class go while the class stays in the module's
// list; what it adds joins the class map, the first module, the receivers and the routes; a route
// the sources already give, or a name no source defines, is refused.
TEST(LeaveOut, ReleaseOverlayLeavesOutComponentsAndAddsItsOwn)
{
    Json source = Source();
    source["modules"] = Json::parse(R"([{"name": "m", "classes": ["Keep", "Gone", "Filter"]}])");
    ReleaseOverlay overlay = ReadReleaseOverlay(Json::parse(R"({
      "componentsLeftOut": ["Gone"],
      "added": {"classes": {"New": "0x04000420"}, "moduleClasses": ["New"], "receivers": [{"class": "New"}],
                "routes": {"D": [{"filter": "pass", "pass": [{"sync": "New"}]}]}}})"));
    Json result = ApplyReleaseOverlay(source, overlay);
    EXPECT_EQ(result["modules"][0]["classes"], Json::parse(R"(["Keep", "Gone", "Filter", "New"])"));
    EXPECT_EQ(result["classes"]["New"], "0x04000420");
    EXPECT_EQ(result["receivers"], Json::parse(R"([{"class": "Keep"}, {"class": "New"}])"));
    EXPECT_EQ(result["eventSources"], Json::array());
    EXPECT_EQ(result["routes"]["D"], Json::parse(R"([{"filter": "pass", "pass": [{"sync": "New"}]}])"));
    EXPECT_FALSE(result["routes"].contains("B"));

    overlay.Added = Json::parse(R"({"routes": {"A": []}})");
    EXPECT_THROW(ApplyReleaseOverlay(source, overlay), ConfigError);
    EXPECT_THROW(
        ApplyReleaseOverlay(source, ReadReleaseOverlay(Json::parse(R"({"componentsLeftOut": ["Missing"]})"))),
        ConfigError);
    EXPECT_THROW(ReadReleaseOverlay(Json::parse(R"({"added": {"filters": []}})")), ConfigError);
}
