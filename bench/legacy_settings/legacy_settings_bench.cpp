// The legacy settings reader on hostile documents against ordinary ones of
// the same size. A hostile document holds a long run of "&#" with one ";"
// far behind it, between two elements or inside an attribute value; its
// ordinary twin holds blanks where the hostile one holds "&#". Both carry
// the same settings before and after the run, and the reading must reach
// the last of them.
//
//   build/<preset>/bench/legacy_settings/legacy_settings_bench [rounds] [--sizes 0.25,1,4,16] [--seed N]
//
// Sizes are in MiB (16 MiB is the most the program reads of the file). In
// each round every size of every document is read once, in an order
// shuffled with a seed that the bench prints. It prints, per size and
// place of the run, the median time with min-max over the rounds for the
// hostile and the ordinary document, and their ratio taken pair by pair
// within each round, as the median with min-max.
//
// RelWithDebInfo, 9 rounds (median ms, hostile / ordinary):
//
//      MiB  run of "&#"        hostile   ordinary   ratio (min-max)
//     0.25  between elements     3.21      1.53     2.10 (1.83-2.33)
//     1     between elements    12.21      5.97     2.13 (1.97-2.54)
//     4     between elements    49.14     24.95     1.98 (1.72-2.05)
//    16     between elements   210.40    100.62     2.06 (1.95-2.31)
//    16     in a value         330.85    229.71     1.45 (1.36-1.53)
//
// A reader that searched from every "&#" to the next ";" took 8.2 s for the
// hostile MiB (ratio about 1500), four times as long for each doubling.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings.hpp"

namespace storage = zelvo_dock_lib::storage;

namespace {

enum class Place { text, attribute };

const char* place_name(Place place) { return place == Place::text ? "between elements" : "in a value"; }

// A document of `size` bytes with the run made of `unit` repeated.
std::string document(std::size_t size, Place place, std::string_view unit) {
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><PROPERTIES><VALUE name="language" val="fr"/>)";
    const std::string open = place == Place::text ? "" : R"(<VALUE name="contentDirectory" val=")";
    const std::string close = place == Place::text ? ";" : R"(;"/>)";
    const std::string tail = R"(<VALUE name="installAudioUnit" val="1"/></PROPERTIES>)";
    const std::size_t fixed = head.size() + open.size() + close.size() + tail.size();
    std::string text = head + open;
    const std::size_t run = size > fixed ? size - fixed : 0;
    while (text.size() + unit.size() <= head.size() + open.size() + run) text += unit;
    text.append(head.size() + open.size() + run - text.size(), ' ');
    return text + close + tail;
}

struct Case {
    double mib;
    Place place;
    std::string hostile;
    std::string ordinary;
    std::vector<double> hostile_ms;
    std::vector<double> ordinary_ms;
    std::vector<double> ratios;
};

// The time of one read in milliseconds; exits when the reading stopped short.
double time_read(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    const auto legacy = storage::read_legacy_settings(text);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!legacy || !legacy->contains("language") || !legacy->contains("installAudioUnit")) {
        std::fprintf(stderr, "the reading stopped before the last setting\n");
        std::exit(1);
    }
    return ms;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string shown(const Spread& s, const char* format) {
    char text[96];
    std::snprintf(text, sizeof text, format, s.median, s.min, s.max);
    return text;
}

std::vector<double> parse_sizes(std::string_view list) {
    std::vector<double> sizes;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        sizes.push_back(std::strtod(std::string(list.substr(0, comma)).c_str(), nullptr));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<double> sizes{0.25, 1, 4, 16};
    unsigned seed = std::random_device{}();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes = parse_sizes(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            rounds = std::max(1, std::atoi(argv[i]));
        }
    }

    std::vector<Case> cases;
    for (const double mib : sizes) {
        const auto size = static_cast<std::size_t>(mib * 1024 * 1024);
        for (const Place place : {Place::text, Place::attribute}) {
            cases.push_back({mib, place, document(size, place, "&#"), document(size, place, "  "), {}, {}, {}});
        }
    }
    std::printf("legacy settings reader, %d rounds, seed %u\n", rounds, seed);

    // One read of each document, uncounted, warms the allocator and caches.
    for (Case& c : cases) {
        time_read(c.ordinary);
        if (c.mib <= 1) time_read(c.hostile);
    }

    std::mt19937 shuffle(seed);
    std::vector<std::pair<std::size_t, bool>> order;  // case, hostile
    for (std::size_t i = 0; i < cases.size(); ++i) {
        order.emplace_back(i, true);
        order.emplace_back(i, false);
    }
    for (int round = 0; round < rounds; ++round) {
        std::ranges::shuffle(order, shuffle);
        for (const auto& [index, hostile] : order) {
            Case& c = cases[index];
            (hostile ? c.hostile_ms : c.ordinary_ms).push_back(time_read(hostile ? c.hostile : c.ordinary));
        }
        for (Case& c : cases) c.ratios.push_back(c.hostile_ms.back() / c.ordinary_ms.back());
        std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
    }

    std::printf("%8s  %-17s %-28s %-28s %s\n", "MiB", "run of \"&#\"", "hostile ms (min-max)",
                "ordinary ms (min-max)", "hostile / ordinary (min-max)");
    for (const Case& c : cases) {
        std::printf("%8.2f  %-17s %-28s %-28s %s\n", c.mib, place_name(c.place),
                    shown(spread(c.hostile_ms), "%.2f (%.2f-%.2f)").c_str(),
                    shown(spread(c.ordinary_ms), "%.2f (%.2f-%.2f)").c_str(),
                    shown(spread(c.ratios), "%.2f (%.2f-%.2f)").c_str());
    }
    return 0;
}
