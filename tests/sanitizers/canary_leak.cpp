// Leaks one block in a callback that the event loop runs. LeakSanitizer must report it: the test that
// runs this is expected to fail, and everything else here exits 0.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void *volatile lastBlock = nullptr;

[[gnu::noinline]] void leakOneBlock()
{
    lastBlock = std::malloc(4242);
    lastBlock = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool ran = false;
    QTimer::singleShot(0, &app, [&] {
        leakOneBlock();
        ran = true;
        app.quit();
    });
    app.exec();
    if (!ran)
        std::fprintf(stderr, "canary: the callback did not run\n");
    return 0;
}
