// stb-icon-png: writes one size of the application's icon as a PNG file for the desktop's icon
// theme. The icon file may hold several images of one size; the one with the most colours wins.
//   stb-icon-png ICON SIZE OUT.png
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace {

// How many colours an image shows: the icon's 16-colour and 256-colour forms both read as 32-bit.
int ColoursIn(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stb-icon-png ICON SIZE OUT.png\n");
        return 2;
    }
    QCoreApplication app(argc, argv); // finds the image format plugins
    const int size = std::atoi(argv[2]);
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    QImage best;
    int bestColours = 0;
    const int count = reader.imageCount() > 0 ? reader.imageCount() : 1;
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i) && i > 0) {
            break;
        }
        const QImage image = reader.read();
        if (image.isNull() || image.width() != size || image.height() != size) {
            continue;
        }
        const int colours = ColoursIn(image);
        if (best.isNull() || colours > bestColours) {
            best = image;
            bestColours = colours;
        }
    }
    if (best.isNull()) {
        std::fprintf(stderr, "stb-icon-png: %s holds no %dx%d image (%s)\n", argv[1], size, size,
                     qPrintable(reader.errorString()));
        return 1;
    }
    if (!best.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "stb-icon-png: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
