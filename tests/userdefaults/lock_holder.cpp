// Holds a store's lock file as another writer would: takes it, prints "locked", and on a line from
// standard input prints "held" or "written" (whether the store file then holds KEY) and lets go.
//   qv_lock_holder LOCK-FILE STORE-FILE KEY

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: qv_lock_holder LOCK-FILE STORE-FILE KEY\n");
        return 2;
    }
    QLockFile lock(QString::fromLocal8Bit(argv[1]));
    if (!lock.tryLock(10000)) {
        std::fprintf(stderr, "qv_lock_holder: could not lock %s\n", argv[1]);
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    QFile store(QString::fromLocal8Bit(argv[2]));
    const bool written = store.open(QIODevice::ReadOnly) && store.readAll().contains(argv[3]);
    std::printf("%s\n", written ? "written" : "held");
    std::fflush(stdout);
    lock.unlock();
    return 0;
}
