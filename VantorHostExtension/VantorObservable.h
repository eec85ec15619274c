#pragma once

#include <functional>
#include <utility>
#include <vector>

/** A property that tells its observers before every assignment (they read the new value on
    their next update, as a declarative view does). Message thread only. */
template <typename T>
class VantorObservable
{
public:
    using Observer = std::function<void()>;

    VantorObservable() = default;
    explicit VantorObservable (T initial) : value (std::move (initial)) {}

    const T& get() const noexcept { return value; }
    operator const T&() const noexcept { return value; }

    /** Announces, then assigns; also when the value does not change. */
    VantorObservable& operator= (T newValue)
    {
        for (auto& o : observers)
            if (o.second)
                o.second();

        value = std::move (newValue);
        return *this;
    }

    /** Returns a token for removeObserver. */
    int addObserver (Observer observer)
    {
        observers.emplace_back (++lastToken, std::move (observer));
        return lastToken;
    }

    void removeObserver (int token)
    {
        std::erase_if (observers, [token] (const auto& o) { return o.first == token; });
    }

private:
    T value {};
    std::vector<std::pair<int, Observer>> observers;
    int lastToken = 0;
};
