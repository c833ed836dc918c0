// The idle-sleep inhibitor taken while a generation runs.
#include "app/platform/system_activity.h"

#include <gtest/gtest.h>

#include <QVariantList>

TEST(SystemActivity, InhibitsIdleSleepOnlySoASuspendAskedForStillHappens) {
  const QDBusMessage call = logindInhibitCall(QStringLiteral("Generating an image"));
  EXPECT_EQ(call.service(), "org.freedesktop.login1");
  EXPECT_EQ(call.interface(), "org.freedesktop.login1.Manager");
  EXPECT_EQ(call.member(), "Inhibit");
  const QVariantList arguments = call.arguments();
  ASSERT_EQ(arguments.size(), 4);
  // The inhibitor kinds are a colon-separated list: "sleep" in it would also
  // hold up a suspend from the menu or the lid.
  EXPECT_EQ(arguments[0].toString(), "idle");
  EXPECT_EQ(arguments[1].toString(), "Pictorel");
  EXPECT_EQ(arguments[2].toString(), "Generating an image");
  EXPECT_EQ(arguments[3].toString(), "block");
}

TEST(SystemActivity, WithoutLogindNothingIsHeldAndNothingFails) {
  // The test session has no logind on its buses.
  const std::unique_ptr<SystemActivity> activity = beginSystemActivity(QStringLiteral("Generating an image"));
  ASSERT_NE(activity, nullptr);
  EXPECT_FALSE(activity->isHeld());
}
