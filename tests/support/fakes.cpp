/*
 * Counts each draw, even with no values, and clamps the index to the last one.
 */
#include "fakes.h"

quint32 ScriptedRandom::nextUint32() {
    const int i = m_draws++;
    if (m_values.isEmpty()) return 0;
    return m_values.value(qMin(i, int(m_values.size()) - 1));
}
