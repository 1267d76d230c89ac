#include "folderdialog.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QListView>
#include <QLocale>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <filesystem>

#include "userfolders.h"

namespace {
// The columns of the dialog's detail view (those of QFileSystemModel).
constexpr int kTypeColumn = 2;
constexpr int kDateColumn = 3;
// Room around the longest name of the side bar (icon margin, scroll bar).
constexpr int kSideBarSlack = 24;
// Room around a date in its column (cell margins, the sort arrow).
constexpr int kDateColumnSlack = 24;
// The dialog is at least this wide, for the side bar and four columns.
constexpr int kMinDialogWidth = 760;

const QLocale& dutch()
{
    static const QLocale locale(QLocale::Dutch, QLocale::Netherlands);
    return locale;
}

// The file system as the dialog lists it, with the texts Qt gives in the
// system's language (a folder's type, its date) in Dutch.
class DutchFolderModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || files == nullptr || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == kTypeColumn && files->isDir(source)) return QStringLiteral("Map");
        if (index.column() == kDateColumn) return dutch().toString(files->lastModified(source), QLocale::ShortFormat);
        return QIdentityProxyModel::data(index, role);
    }
};

// The side bar: the whole machine, then the user's home, documents and
// pictures folders, each once.
QList<QUrl> sideBarOf(const UserFolders& folders)
{
    QList<QUrl> urls{QUrl(QStringLiteral("file:"))};
    for (const std::filesystem::path& folder : {folders.home, folders.documents, folders.pictures}) {
        if (folder.empty()) continue;
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
        if (!urls.contains(url)) urls.push_back(url);
    }
    return urls;
}

// Room for the names of the side bar and for whole dates: the side bar as
// wide as its longest name, the date column as wide as a date.
void giveRoom(QFileDialog& dialog)
{
    int sideBarWidth = 0;
    if (auto* sideBar = dialog.findChild<QListView*>(QStringLiteral("sidebar"))) {
        sideBarWidth = sideBar->sizeHintForColumn(0) + 2 * sideBar->frameWidth() + kSideBarSlack;
        sideBar->setMinimumWidth(sideBarWidth);
    }
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const QString longDate = dutch().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58)), QLocale::ShortFormat);
        details->header()->resizeSection(kDateColumn,
                                         details->fontMetrics().horizontalAdvance(longDate) + kDateColumnSlack);
    }
    dialog.resize(std::max({dialog.width(), kMinDialogWidth, sideBarWidth * 4}), dialog.height());
}
}  // namespace

QString pickFolder(QWidget* owner, const QString& title, const QString& start, const UserFolders& folders)
{
    QFileDialog dialog(owner, title, start);
    dialog.setLocale(dutch());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly | QFileDialog::ShowDirsOnly |
                      QFileDialog::DontResolveSymlinks);
    // Owned by the dialog.
    dialog.setProxyModel(new DutchFolderModel(&dialog));
    dialog.setSidebarUrls(sideBarOf(folders));
    giveRoom(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.front();
}
