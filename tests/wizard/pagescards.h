// What the end-to-end tests and the screenshots rescue: two FAT card images
// made with mkfs.fat and mtools (deleted photos; a deleted camcorder
// recording and a deleted photo), and a wizard on the real controller.
#pragma once

#include "pagesfixture.h"

#include <QBuffer>
#include <QThread>

#include <cstdlib>
#include <memory>
#include <optional>

#include "camcorderstream.h"
#include "lkspcontroller/filerescuecontroller.h"
#include "testcard.h"

inline std::vector<uint8_t> photo(Qt::GlobalColor color, int seed)
{
    // A picture with some detail, so that it is a realistic size.
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(color);
    for (int y = 0; y < image.height(); y += 8)
        for (int x = (y / 8 + seed) % 16; x < image.width(); x += 16) image.setPixelColor(x, y, Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 92);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Points the system temporary folder, and with it the controller's work
// folder, at a scratch folder while it lives.
class WorkFolderInScratch {
public:
    WorkFolderInScratch()
    {
        if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
        setenv("TMPDIR", scratch_.path().c_str(), 1);
    }
    ~WorkFolderInScratch()
    {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    const std::filesystem::path& path() const { return scratch_.path(); }

private:
    ScratchDir scratch_;
    std::optional<std::string> previous_;
};

// Two cards: deleted photos on the first, a deleted camcorder recording and
// a deleted photo on the second.
class Cards {
public:
    Cards()
    {
        photos = {photo(Qt::red, 1), photo(Qt::blue, 2), photo(Qt::darkGreen, 3)};
        CardSpec first;
        first.fatType = 16;
        first.sizeBytes = 32u << 20;
        first.writeFileBytes("DCIM/100TEST/IMG_0001.JPG", photos[0])
            .writeFileBytes("DCIM/100TEST/IMG_0002.JPG", photos[1])
            .deleteFile("DCIM/100TEST/IMG_0001.JPG")
            .deleteFile("DCIM/100TEST/IMG_0002.JPG");
        images.push_back(buildTestCard(first, scratch.file("photos.img")).image);

        CardSpec second;
        second.fatType = 16;
        second.sizeBytes = 32u << 20;
        second.writeFileBytes("DCIM/100TEST/IMG_0100.JPG", photos[2])
            .writeFileBytes("PRIVATE/00001.MTS", makeCamcorderStream(CamcorderStreamSpec{}, scratch))
            .deleteFile("DCIM/100TEST/IMG_0100.JPG")
            .deleteFile("PRIVATE/00001.MTS");
        images.push_back(buildTestCard(second, scratch.file("camcorder.img")).image);
    }
    ScratchDir scratch;
    std::vector<std::vector<uint8_t>> photos;
    std::vector<std::string> images;
};

// A wizard on the real controller, its plug-ins from the build's folder; null
// when the dialog does not start.
inline std::unique_ptr<PagesFixture> MakeRealWizard(const std::vector<std::string>& images)
{
    auto controller = std::make_unique<FileRescueController>(binDir() / "plugin");
    FileRescueController* made = controller.get();
    auto wizard = std::make_unique<PagesFixture>(images, std::move(controller));
    wizard->rescueController = made;
    if (!wizard->init()) return nullptr;
    wizard->flow->setSleep([made = wizard.get()](int ms) {
        made->notePause(ms);
        QThread::msleep(static_cast<unsigned long>(ms));
    });
    return wizard;
}
