// The logging categories: quiet below warnings until the logging rules turn
// them on.
#include "app/platform/log_categories.h"

#include <gtest/gtest.h>

namespace {

TEST(LogCategories, DebugLinesShowOnlyWhenTheRulesTurnThemOn) {
  const struct {
    // A reference, since new rules change the state of the category object itself.
    const QLoggingCategory& category;
    const char* name;
  } categories[] = {{lcModel(), "pictorel.model"},         {lcStores(), "pictorel.stores"},
                    {lcDownload(), "pictorel.download"},   {lcPlatform(), "pictorel.platform"},
                    {lcWatermark(), "pictorel.watermark"}, {lcUi(), "pictorel.ui"}};
  // Run before any rule is set and again after the rules are cleared, to show that the defaults
  // return.
  const auto expectQuiet = [&] {
    for (const auto& c : categories) {
      EXPECT_STREQ(c.category.categoryName(), c.name);
      EXPECT_FALSE(c.category.isDebugEnabled()) << c.name;
      EXPECT_FALSE(c.category.isInfoEnabled()) << c.name;
      EXPECT_TRUE(c.category.isWarningEnabled()) << c.name;
    }
  };
  expectQuiet();
  QLoggingCategory::setFilterRules(QStringLiteral("pictorel.*=true"));
  for (const auto& c : categories) EXPECT_TRUE(c.category.isDebugEnabled()) << c.name;
  // setFilterRules replaces the earlier rules and does not add to them, so the model category
  // falls silent again here.
  QLoggingCategory::setFilterRules(QStringLiteral("pictorel.stores.debug=true"));
  EXPECT_TRUE(lcStores().isDebugEnabled());
  EXPECT_FALSE(lcModel().isDebugEnabled());
  // The rules are process-wide; clearing them also keeps them from leaking into later tests.
  QLoggingCategory::setFilterRules(QString());
  expectQuiet();
}

}  // namespace
