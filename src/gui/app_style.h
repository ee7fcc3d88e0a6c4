#pragma once
// The application's look and its navigation: the style sheet applied to the application and the main
// window, and the sidebar's grouped buttons.
#include <QString>
#include <vector>

#include "gui/page_registry.h"

namespace quillan {

extern const QString APP_STYLE;

struct NavItem {
    QString text;  // symbol, three blanks, title
    PageId page;   // the page it opens
};
struct NavGroup {
    QString label;  // empty: no label, 6 px of space instead
    std::vector<NavItem> items;
};
extern const std::vector<NavGroup> NAV_ITEMS;

}  // namespace quillan
