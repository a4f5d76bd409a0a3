// The server's gateway grid at full size: a list of 40000 rows in the tables, 2000 of them
// changed before every display tick. Measures the tick's copy under TablesLock, applying
// the batch to the model, repainting the visible grid offscreen, jumping about the list
// with the scroll bar, and the process's resident memory. Prints the figures; asserts
// nothing.
// Usage: vexa_grid_bench [ticks]  (default 50; 1..1000)
#include "bench/process_sample.h"
#include "grid/widgets/search_bar.h"
#include "platform/codepage.h"
#include "server/tables/compaction.h"
#include "server/tables/grid_copy.h"
#include "server/tables/tables.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/gateway_grid_model.h"

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using TClock = std::chrono::steady_clock;

// Rows are numbered 1..Rows in FillRows and in the change loop, while scrollTo below uses 0-based
// model rows, 0..Rows-1.
constexpr int Rows = 40000;
// Rows are drawn at random with repeats allowed, so a tick can change fewer distinct rows than
// this.
constexpr int ChangedPerTick = 2000;

// Gives fractional milliseconds; for example, 1500 microseconds becomes 1.5.
double Ms(TClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Varies each field with r modulo small numbers so the columns differ. For r = 15: Use is false
// (divisible by 3), Ver is -21 (divisible by 5), and the operator is "other" (15 % 4 = 3).
// SetCount runs only after every row is written.
void FillRows() {
    const char* operators[] = {"Tele2", "Life", "Velcom", "other"};
    for (int r = 1; r <= Rows; ++r) {
        SetRowIDD(r, 0x10000000 + r);
        TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        row.Row = static_cast<std::uint16_t>(r);
        row.Use = r % 3 != 0;
        row.Ver = r % 5 == 0 ? -21 : 11 + r % 7;
        row.Oper.Assign(operators[r % 4]);
        row.RSSI = static_cast<std::uint8_t>(0x90 + r % 80);
        // The suffix is 1000 + r % 9000; for example, r = 40000 gives 40000 % 9000 = 4000, so the
        // suffix is 5000.
        row.IMEI.Assign("35693803564" + std::to_string(1000 + r % 9000));
        row.ConnectTime = 46000.0 + r / 86400.0;
        row.DisconnectTime = r % 3 == 0 ? 46001.0 : 0;
        row.PacketType = ResetPacketType;
        row.TrafficAllIn = static_cast<std::uint32_t>(r) * 977u;
        row.PortNum1 = r % 10 == 0 ? static_cast<std::uint16_t>(20000 + r % 1000) : 0;
        // The text goes through Utf8ToCp1251 before it is stored in Info1.
        row.Info1.Assign(Utf8ToCp1251("Объект " + std::to_string(r)));
    }
    SetCount(Rows);
}

// Holds one entry per measured tick for each stage, in milliseconds.
struct TFigures {
    std::vector<double> Copy, Apply, Paint;
};

// Takes its argument by value, so sorting leaves the caller's order alone. With an even count it
// returns the upper middle: 4 values give index 2. An empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Memory is sampled before FillRows so the printout shows growth from the rows and the grid.
// processEvents lets the shown grid settle before any timing starts.
int Run(int ticks) {
    const auto rssBefore = bench::SampleProcess(static_cast<int>(::getpid())).RssKb;
    FillRows();
    TGridTexts texts;
    TSearchTexts search;
    TGatewayGrid grid(std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Images", texts, search);
    grid.ShowOptionalColumns(true, true);
    grid.resize(1280, 800);
    grid.show();
    QCoreApplication::processEvents();
    TCompactionState state;
    std::vector<int> changed;

    // Three timestamps split the tick into stages. Compaction and collection happen inside the
    // guard's scope, so the lock is released before the model and the repaint are timed. A null
    // argument runs the tick without recording it.
    const auto tick = [&](TFigures* figures) {
        const auto t0 = TClock::now();
        TGridBatch batch;
        {
            TTablesGuard guard;
            CompactRegTable(state, &changed);
            CollectGridRows(changed, batch);
        }
        const auto t1 = TClock::now();
        grid.ApplyBatch(std::move(batch));
        const auto t2 = TClock::now();
        grid.View()->viewport()->repaint();
        const auto t3 = TClock::now();
        if (figures) {
            figures->Copy.push_back(Ms(t1 - t0));
            figures->Apply.push_back(Ms(t2 - t1));
            figures->Paint.push_back(Ms(t3 - t2));
        }
    };

    // The first tick is kept apart from the per-tick figures and printed on its own as the tick
    // covering every row.
    TFigures first;
    tick(&first);
    TFigures figures;
    unsigned seed = 12345;
    for (int t = 0; t < ticks; ++t) {
        {
            TTablesGuard guard;
            for (int i = 0; i < ChangedPerTick; ++i) {
                // A linear congruential step with a fixed seed, so every run changes the same
                // rows. (seed >> 8) % Rows + 1 keeps r within 1..Rows.
                seed = seed * 1103515245u + 12345u;
                const int r = 1 + static_cast<int>((seed >> 8) % Rows);
                // The rows are written under the same guard the tick holds while reading them.
                RegTable[static_cast<std::size_t>(r)].TrafficIn += 512;
                RegTable[static_cast<std::size_t>(r)].Change = 1;
            }
        }
        tick(&figures);
        // Scroll a page so that the repaints do not all hit the same lines.
        grid.View()->scrollTo(grid.Model()->index((t * 997) % Rows, 0));
        QCoreApplication::processEvents();
    }
    // Scrolling: 200 jumps spread over the whole list, each painted.
    std::vector<double> scroll;
    QScrollBar* bar = grid.View()->verticalScrollBar();
    for (int step = 0; step < 200; ++step) {
        const auto t0 = TClock::now();
        // 37 and 200 share no factor, so (step * 37) % 200 visits each of 0..199 exactly once.
        // Dividing by 199 maps 199 to the maximum; for example, step 1 gives maximum * 37 / 199.
        bar->setValue(bar->maximum() * ((step * 37) % 200) / 199);
        grid.View()->viewport()->repaint();
        scroll.push_back(Ms(TClock::now() - t0));
    }
    // This sample comes after all the work; HwmKb is printed as the peak.
    const auto sample = bench::SampleProcess(static_cast<int>(::getpid()));
    std::printf("rows %d, changed per tick %d, ticks %d\n", Rows, ChangedPerTick, ticks);
    std::printf("first tick (every row): copy %.2f ms, model %.2f ms, repaint %.2f ms\n",
                first.Copy[0], first.Apply[0], first.Paint[0]);
    std::printf("tick under TablesLock (compaction and copy): median %.3f ms, max %.3f ms\n",
                Median(figures.Copy), Max(figures.Copy));
    std::printf("tick applied to the model:  median %.3f ms, max %.3f ms\n", Median(figures.Apply),
                Max(figures.Apply));
    std::printf("repaint of the visible grid: median %.3f ms, max %.3f ms\n", Median(figures.Paint),
                Max(figures.Paint));
    std::printf("scroll jump and repaint: median %.3f ms, max %.3f ms\n", Median(scroll),
                Max(scroll));
    std::printf("resident memory: %llu kB before the rows, %llu kB after, peak %llu kB\n",
                static_cast<unsigned long long>(rssBefore),
                static_cast<unsigned long long>(sample.RssKb),
                static_cast<unsigned long long>(sample.HwmKb));
    return 0;
}

} // namespace
} // namespace vexa

int main(int argc, char** argv) {
    // Offscreen is used only when no platform was chosen, so the benchmark runs without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The application has to exist before Run creates any widgets.
    QApplication app(argc, argv);
    int ticks = 50;
    if (argc > 1) {
        const std::string_view text(argv[1]);
        int value = 0;
        // The whole argument must be an int. Trailing text such as "12x", an empty string, or an
        // out-of-range number prints the usage and exits with 2.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size()) {
            std::fprintf(stderr, "usage: vexa_grid_bench [ticks 1..1000]\n");
            return 2;
        }
        // Values outside the range are clamped, not rejected: 0 or a negative value becomes 1, and
        // 5000 becomes 1000.
        ticks = std::clamp(value, 1, 1000);
    }
    return vexa::Run(ticks);
}
