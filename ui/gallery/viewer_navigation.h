// The viewer's order: the file names captured when it opened, resolved
// against the store's current items; stepping with wrap-around, and the
// neighbour shown after a deletion.
#pragma once

#include <QList>
#include <QStringList>

#include <optional>

#include "app/records/records.h"

namespace ViewerNavigation {

// For each file name in order, the first current item of that name; names
// no longer in the store are skipped.
QList<GeneratedImageItem> navigationItems(const QStringList& navigationItemIDs, const QList<GeneratedImageItem>& items);
// The item `offset` steps from `current` (wrapping); nothing with fewer
// than two items or when `current` is not among them.
std::optional<GeneratedImageItem> step(const QList<GeneratedImageItem>& order, const GeneratedImageItem& current,
                                       int offset);
// The previous item when `current` is the last, else the next; nothing
// with fewer than two items or when `current` is not among them.
std::optional<GeneratedImageItem> replacementAfterDeletion(const QList<GeneratedImageItem>& order,
                                                          const GeneratedImageItem& current);

}  // namespace ViewerNavigation
