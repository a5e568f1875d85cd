// SPDX-License-Identifier: MIT
#include "screen/glitch_text.h"

#include <algorithm>

namespace korvane {

const QString &GlitchEffects::alphabet()
{
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#@!%");
    return letters;
}

QString GlitchEffects::scramble(const QString &message, std::mt19937 &random)
{
    std::bernoulli_distribution keep(0.5);
    std::uniform_int_distribution<int> index(0, int(alphabet().size()) - 1);
    QString result = message;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (result[i] == u' ')
            continue;
        if (!keep(random))
            result[i] = alphabet()[index(random)];
    }
    return result;
}

void GlitchEffects::start(const QString &message, qint64 now)
{
    m_effects.push_back({message, now});
}

std::optional<QString> GlitchEffects::advance(qint64 now, std::mt19937 &random)
{
    std::optional<QString> written;
    for (;;) {
        // The earliest due step; among equal times the effect started first.
        Effect *next = nullptr;
        qint64 due = 0;
        for (Effect &effect : m_effects) {
            // A frame that comes late may finish an effect in this very call: it takes no more steps.
            if (effect.done == steps)
                continue;
            const qint64 at = effect.start + stepMs * (effect.done + 1);
            if (at <= now && (!next || at < due)) {
                next = &effect;
                due = at;
            }
        }
        if (!next)
            break;
        ++next->done;
        written = scramble(next->message, random);
        if (next->done == steps)
            written = next->message; // the sixth scramble is never shown
    }
    m_effects.erase(std::remove_if(m_effects.begin(), m_effects.end(), [](const Effect &e) { return e.done == steps; }),
                    m_effects.end());
    return written;
}

} // namespace korvane
