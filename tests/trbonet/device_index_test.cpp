#include "trbonet/device_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_objects.h"

namespace mra::trbonet {
namespace {

sdk::Value device(const std::string& id_json, const std::string& name_json) {
  return testing::vendor(R"({"$type": "Device", "ObjectType": {"$enum": "ObjectType", "value": 1}, "ID": )" + id_json +
                         R"(, "Name": )" + name_json + "}");
}

class DeviceIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::load_test_assemblies(); }

  void SetUp() override {
    list_ = sdk::List::make("NS.Enterprise.Objects.Devices.Device",
                            {device("7", R"("Unit 7")"), device("12", R"("Twelve")"), device("7", R"("Unit 7 again")"),
                             device("9", R"("Twelve")"), device("5.0", "42"), device("null", R"("No ID")")});
  }

  std::string name_by_id(std::int64_t id) {
    const auto d = index_.by_id(list_, id);
    return d ? d->get("Name").text() : "<none>";
  }
  std::string id_by_name(const std::string& name) {
    const auto d = index_.by_name(list_, name);
    return d ? d->get("ID").text() : "<none>";
  }

  sdk::ListPtr list_;
  DeviceIndex index_;
};

TEST_F(DeviceIndexTest, EachKeyFindsTheFirstListedDevice) {
  const struct {
    std::int64_t id;
    const char* name;
  } by_id[] = {{7, "Unit 7"}, {12, "Twelve"}, {9, "Twelve"}, {5, "42"}, {404, "<none>"}, {0, "<none>"}};
  for (const auto& c : by_id) EXPECT_EQ(name_by_id(c.id), c.name) << c.id;
  const struct {
    const char* name;
    const char* id;
  } by_name[] = {{"Twelve", "12"}, {"Unit 7 again", "7"}, {"42", "5"}, {"No ID", ""}, {"Unit", "<none>"}, {"", "<none>"}};
  for (const auto& c : by_name) EXPECT_EQ(id_by_name(c.name), c.id) << c.name;
  EXPECT_EQ(index_.by_id(nullptr, 7), std::nullopt);
  EXPECT_EQ(index_.by_name(nullptr, "Twelve"), std::nullopt);
}

TEST_F(DeviceIndexTest, FollowsChangesOfTheList) {
  ASSERT_EQ(name_by_id(7), "Unit 7");
  // Removing the first 7 (a Device equals another by ID) brings the second one forward.
  ASSERT_TRUE(list_->remove(device("7", "null")));
  EXPECT_EQ(name_by_id(7), "Unit 7 again");
  EXPECT_EQ(id_by_name("Unit 7"), "<none>");

  list_->add(device("12", R"("Late twelve")"));
  list_->add(device("33", R"("Thirty-three")"));
  EXPECT_EQ(name_by_id(12), "Twelve");  // an added duplicate comes last
  EXPECT_EQ(name_by_id(33), "Thirty-three");

  // A listed device renamed and renumbered in place.
  const sdk::Value twelve = *index_.by_id(list_, 12);
  twelve.as_object()->call("Update", {device("9", R"("Nine")")});
  index_.device_changed(twelve);
  EXPECT_EQ(id_by_name("Nine"), "9");
  EXPECT_EQ(name_by_id(9), "Nine");  // listed before the other 9 now
  EXPECT_EQ(name_by_id(12), "Late twelve");
  EXPECT_EQ(id_by_name("Twelve"), "9");

  // A change in place that moves no key, and one of a device that is not listed.
  const sdk::Value nine = *index_.by_id(list_, 9);
  nine.as_object()->set("DeviceState", 3);
  index_.device_changed(nine);
  index_.device_changed(device("1", R"("Elsewhere")"));
  EXPECT_EQ(name_by_id(9), "Nine");

  // Another list, then the same list cleared.
  const sdk::ListPtr other = sdk::List::make("NS.Enterprise.Objects.Devices.Device", {device("1", R"("One")")});
  EXPECT_EQ(index_.by_id(other, 9), std::nullopt);
  EXPECT_EQ(index_.by_name(other, "One")->get("ID").as_int(), 1);
  EXPECT_EQ(name_by_id(9), "Nine");
  list_->clear();
  EXPECT_EQ(name_by_id(9), "<none>");
  EXPECT_EQ(id_by_name("Nine"), "<none>");
}

// A device that shares its name with one listed before it is renamed in place: the index finds
// it by its new name, and the first one still by the old.
TEST_F(DeviceIndexTest, FollowsARenameOfADeviceWhoseNameWasTaken) {
  ASSERT_EQ(id_by_name("Twelve"), "12");
  const sdk::Value nine = *index_.by_id(list_, 9);
  nine.as_object()->set("DeviceState", 3);
  index_.device_changed(nine);
  EXPECT_EQ(id_by_name("Twelve"), "12");
  nine.as_object()->call("Update", {device("9", R"("Nine")")});
  index_.device_changed(nine);
  EXPECT_EQ(id_by_name("Nine"), "9");
  EXPECT_EQ(id_by_name("Twelve"), "12");
}

}  // namespace
}  // namespace mra::trbonet
