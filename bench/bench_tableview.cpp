// Reloading and scrolling a catalog table of ten thousand rows, painted on the offscreen
// platform. Each scroll step is timed on its own as one frame: the scroll, then the event loop
// until the window has painted what changed. The slowest step is reported next to the mean.

#include "platform/ui/TableView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <memory>

using namespace platform;

namespace {

// Together with the row height this makes 10000 * 60 = 600000 points of content, far more than the
// 520 points shown.
constexpr int Rows = 10000;
constexpr int RowHeight = 60;

// A catalog row: icon, name, second line, command button.
class CatalogCell : public TableCellView {
public:
    // Both are owned by their Qt parents and go with the cell; the pointers only save looking them
    // up for each row.
    QLabel *detail;
    QPushButton *button;

    CatalogCell()
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 4, 8, 4);
        setImageView(new QLabel(this));
        imageView()->setFixedSize(44, 44);
        // This widget has no layout: its labels sit at fixed positions. Its stretch of 1 gives it
        // the width left over by the icon and the button.
        auto *texts = new QWidget(this);
        setTextField(new QLabel(texts));
        textField()->setGeometry(0, 6, 220, 20);
        detail = new QLabel(texts);
        detail->setGeometry(0, 28, 220, 16);
        button = new QPushButton(this);
        layout->addWidget(imageView());
        layout->addWidget(texts, 1);
        layout->addWidget(button);
        // Has to equal the identifier that viewForRow asks for, or finished cells could not be
        // found again for reuse.
        setIdentifier(QStringLiteral("appCell"));
    }
};

class Catalog : public TableViewDataSource, public TableViewDelegate {
public:
    QStringList names;
    QStringList details;
    QPixmap icon;

    Catalog() : icon(44, 44)
    {
        icon.fill(QColor(0, 122, 255));
        for (int i = 0; i < Rows; ++i) {
            names << QStringLiteral("Application %1").arg(i);
            // Rows 0, 3, 6 and so on get an empty second line, so reused cells change between text
            // and none.
            details << (i % 3 ? QStringLiteral("Education") : QString());
        }
    }

    int numberOfRowsInTableView(TableView &) override { return int(names.size()); }

    QWidget *viewForRow(TableView &table, int row) override
    {
        // The cast holds because CatalogCell is the only cell made here under this identifier. A
        // null result means there is none to reuse, and a new one is made.
        auto *cell = static_cast<CatalogCell *>(table.makeViewWithIdentifier(QStringLiteral("appCell"), this));
        if (!cell)
            cell = new CatalogCell;
        // Every varying part is set on each call because a reused cell still shows its former row:
        // one going from row 4 to row 5 must change from "Install" to "Remove".
        cell->imageView()->setPixmap(icon);
        cell->textField()->setText(names.at(row));
        cell->detail->setText(details.at(row));
        cell->button->setText(row % 5 ? QStringLiteral("Install") : QStringLiteral("Remove"));
        return cell;
    }
};

// Counts the paint events of a widget, to show that a frame does paint.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the viewport; true would swallow it, and nothing would be
        // painted.
        return false;
    }
};

// Members are destroyed in reverse order, so the table goes before the fixture's own reference to
// the catalog that feeds it.
struct Fixture {
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
    TableView table;
    PaintCounter counter;

    Fixture()
    {
        table.resize(420, 520);
        table.setRowHeight(RowHeight);
        table.setDataSource(catalog);
        table.setDelegate(catalog);
        table.show();
        table.reloadData();
        // The first frame is drawn before the filter is installed, so the initial painting is not
        // counted.
        frame();
        table.viewport()->installEventFilter(&counter);
    }

    // What one frame costs: pending events, layout and painting of the dirty region.
    static void frame() { QApplication::processEvents(); }
};

struct Summary {
    double reloadMeanMs = 0;
    double reloadMaxMs = 0;
    double scrollMaxStepMs = 0;
    double scrollMeanStepMs = 0;
    int scrollSteps = 0;
    double lineMaxStepMs = 0;
};
// Filled by the benchmark functions and printed by main after they have run. A benchmark may be
// called several times to settle its iteration count; each call overwrites the fields, so the last
// one stays.
Summary summary;

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void BM_TableReloadData(benchmark::State &state)
{
    Fixture fixture;
    // Half of 600000 is 300000, so the reload is measured in the middle of the table and not at
    // its top.
    fixture.table.verticalScrollBar()->setValue(Rows * RowHeight / 2);
    double total = 0;
    double worst = 0;
    int64_t count = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        fixture.table.reloadData();
        Fixture::frame();
        const double ms = msSince(timer);
        // UseManualTime takes its figures from here, in seconds, so the milliseconds are divided
        // by 1000.
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = std::max(worst, ms);
        ++count;
    }
    state.counters["max_ms"] = worst;
    summary.reloadMeanMs = total / double(std::max<int64_t>(1, count));
    summary.reloadMaxMs = worst;
}
BENCHMARK(BM_TableReloadData)->UseManualTime()->Unit(benchmark::kMillisecond);

// Top to bottom in steps of `state.range(0)` points (a page: the view's height, 520).
void BM_TableScrollTopToBottom(benchmark::State &state)
{
    Fixture fixture;
    QScrollBar *bar = fixture.table.verticalScrollBar();
    const int step = state.range(0);
    double worst = 0;
    double total = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        // Going back to the top is not timed, and its frame is run here so that its painting is
        // not charged to the first step.
        state.PauseTiming();
        bar->setValue(0);
        Fixture::frame();
        state.ResumeTiming();
        // The scroll bar limits the value to its maximum, so the last step may be shorter and the
        // loop ends. For a maximum of 599480, steps of 520 make 1153 frames and steps of 60 make
        // 9992.
        while (bar->value() < bar->maximum()) {
            QElapsedTimer timer;
            timer.start();
            bar->setValue(bar->value() + step);
            Fixture::frame();
            const double ms = msSince(timer);
            worst = std::max(worst, ms);
            total += ms;
            ++steps;
        }
    }
    state.counters["steps_per_pass"] = double(steps) / double(state.iterations());
    state.counters["paints_per_step"] = double(fixture.counter.paints) / double(std::max<int64_t>(1, steps));
    state.counters["max_step_ms"] = worst;
    state.counters["mean_step_ms"] = total / double(std::max<int64_t>(1, steps));
    // Tells the run by pages (520) from the run by rows (60), so that each fills its own fields of
    // the summary.
    if (step >= 500) {
        summary.scrollMaxStepMs = worst;
        summary.scrollMeanStepMs = total / double(std::max<int64_t>(1, steps));
        // The steps are summed over all passes: 3459 steps in 3 passes are reported as 1153.
        summary.scrollSteps = int(steps / std::max<int64_t>(1, state.iterations()));
    } else {
        summary.lineMaxStepMs = worst;
    }
}
BENCHMARK(BM_TableScrollTopToBottom)->Arg(520)->Arg(RowHeight)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform while being constructed. A value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the options it knows, so whatever is left is unknown and stops the
    // run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nTableView, %d rows of %d points, on the offscreen platform:\n", Rows, RowHeight);
    // Figures of a benchmark that a filter left out are printed as 0, the default of the summary.
    std::printf("  reloadData + frame: mean %.3f ms, max %.3f ms (aim: under 5 ms)\n", summary.reloadMeanMs,
                summary.reloadMaxMs);
    std::printf("  scroll top to bottom by pages: %d steps, mean %.3f ms, max %.3f ms per step (aim: no step over 16 ms)\n",
                summary.scrollSteps, summary.scrollMeanStepMs, summary.scrollMaxStepMs);
    std::printf("  scroll top to bottom by rows: max %.3f ms per step\n", summary.lineMaxStepMs);
    return 0;
}
