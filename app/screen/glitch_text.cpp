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
    // An effect started in the same millisecond as the one before takes the same steps and writes
    // after it at each: the earlier one would never be seen. A flood of statuses keeps one effect a
    // millisecond.
    if (!m_effects.empty() && m_effects.back().start == now && m_effects.back().done == 0) {
        m_effects.back().message = message;
        return;
    }
    m_effects.push_back({message, now});
}

std::optional<QString> GlitchEffects::advance(qint64 now, std::mt19937 &random)
{
    // Every step due by `now` is taken, but only the text written last is ever drawn: it comes from
    // the step with the latest time (ties: the effect started last, as effects are kept in start
    // order), and it alone is scrambled. A frame that comes late may finish an effect here.
    const Effect *last = nullptr;
    qint64 lastAt = 0;
    for (Effect &effect : m_effects) {
        const int due = int(std::clamp<qint64>((now - effect.start) / stepMs, 0, steps));
        if (due <= effect.done)
            continue;
        effect.done = due;
        const qint64 at = effect.start + stepMs * due;
        if (!last || at >= lastAt) {
            last = &effect;
            lastAt = at;
        }
    }
    std::optional<QString> written;
    if (last) // the sixth scramble is never shown
        written = last->done == steps ? last->message : scramble(last->message, random);
    m_effects.erase(std::remove_if(m_effects.begin(), m_effects.end(), [](const Effect &e) { return e.done == steps; }),
                    m_effects.end());
    return written;
}

} // namespace korvane
