#pragma once
// A big catalogue in one statement: `count` public decks in the goal `categoryPath` of a running
// GatewayFixture, ids "scale-00001" on, the higher the number the newer, none with a preview.
// Header-only, for the tests and benchmarks that take the application to a big user's size.

#include "gateway_fixture.h"

#include <QString>

namespace testsupport {

inline bool seedGoalDecks(GatewayFixture& gateway, const QString& categoryPath, int count) {
    return gateway.exec(QStringLiteral("insert into public.decks (id, topic, category, card_count, visibility, owner_id, created_at) "
                                       "select 'scale-' || lpad(n::text, 5, '0'), 'Scale deck ' || n, ?, 20, 'public', "
                                       "       '00000000-0000-4000-8000-000000000001', timestamptz '2026-01-01' + n * interval '1 second' "
                                       "  from generate_series(1, %1) as n")
                            .arg(count),
                        {categoryPath});
}

}  // namespace testsupport
