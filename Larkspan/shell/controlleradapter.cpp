/*
 * Carries the wizard's calls over to the one controller object the adapter owns. Most methods pass
 * their arguments and results straight through, so settings, progress and errors live in the
 * controller and are read back from it. The rest adapt types: strings become C strings, an output
 * argument becomes a return value, a duration becomes a plain number and the module list is copied
 * into the wizard's own records.
 */
#include "controlleradapter.h"

#include "lkspcommon/boundedcopy.h"
#include "lkspcontroller/filerescuecontroller.h"

FileRescueControllerAdapter::FileRescueControllerAdapter()
    : controller_(std::make_unique<FileRescueController>())
{
}

// Takes over a ready-made controller. It must not be null, since the methods below use the pointer
// without testing it.
FileRescueControllerAdapter::FileRescueControllerAdapter(std::unique_ptr<FileRescueController> controller)
    : controller_(std::move(controller))
{
}

// Defined here, where FileRescueController is a complete type: unique_ptr needs that to delete it.
FileRescueControllerAdapter::~FileRescueControllerAdapter() = default;

void FileRescueControllerAdapter::setOperatorMode(int mode) { controller_->setOperatorMode(mode); }
int FileRescueControllerAdapter::getOperatorMode() const { return controller_->getOperatorMode(); }
void FileRescueControllerAdapter::setAvchdRescue(int wanted) { controller_->setAvchdRescue(wanted); }
int FileRescueControllerAdapter::getAvchdRescue() const { return controller_->getAvchdRescue(); }
void FileRescueControllerAdapter::rescue(const std::string& drive, int avchd) { controller_->rescue(drive, avchd); }
void FileRescueControllerAdapter::cancel() { controller_->cancel(); }
uint32_t FileRescueControllerAdapter::getRescueProgress() { return controller_->getRescueProgress(); }

unsigned FileRescueControllerAdapter::getNumberOfRescueFiles() const
{
    return controller_->getNumberOfRescueFiles();
}

ArchiveFileInfoPtr FileRescueControllerAdapter::getArchiveFileInfo(unsigned index) const
{
    return controller_->getArchiveFileInfo(index);
}

std::string FileRescueControllerAdapter::getArchiveFolder() const { return controller_->getArchiveFolder(); }
int FileRescueControllerAdapter::isFATAnalyzeRunning() { return controller_->isFATAnalyzeRunning(); }
int FileRescueControllerAdapter::isFATRunning() { return controller_->isFATRunning(); }
int FileRescueControllerAdapter::isFileFormatRunning() { return controller_->isFileFormatRunning(); }
int FileRescueControllerAdapter::isFileRestoreRunning() { return controller_->isFileRestoreRunning(); }
int FileRescueControllerAdapter::isAvchdRunning() { return controller_->isAvchdRunning(); }
void FileRescueControllerAdapter::deleteArchiveFiles() const { controller_->deleteArchiveFiles(); }

void FileRescueControllerAdapter::saveFile(unsigned index, std::string& path, int background)
{
    // The caller's own string is passed on by reference, not a copy, so a change the controller
    // makes to it reaches the caller. The same holds for restoreFile.
    controller_->saveFile(index, path, background);
}

void FileRescueControllerAdapter::restoreFile(unsigned index, std::string& path, int background)
{
    controller_->restoreFile(index, path, background);
}

uint32_t FileRescueControllerAdapter::getRestoreFileProgress() { return controller_->getRestoreFileProgress(); }

void FileRescueControllerAdapter::getErrDetail(LKSP_ERR_DETAIL& detail) const { controller_->getErrDetail(detail); }

std::string FileRescueControllerAdapter::getRestoreFileName(unsigned index)
{
    // The controller writes into this string; if it leaves it untouched, the caller gets an empty
    // name.
    std::string name;
    controller_->getRestoreFileName(index, name);
    return name;
}

int FileRescueControllerAdapter::IsAvchdStreamFile(unsigned index, const std::string& name)
{
    // As a C string the name ends at its first zero byte, and the pointer is good only while
    // `name` lives unchanged.
    return controller_->IsAvchdStreamFile(index, name.c_str());
}

int FileRescueControllerAdapter::IsAvchdStreamFileExt(const std::string& name) const
{
    return controller_->IsAvchdStreamFileExt(name.c_str());
}

void FileRescueControllerAdapter::restoreAvchd(const std::string& folder,
                                               std::shared_ptr<std::vector<std::string>> streamFiles)
{
    // Hands on this call's own reference to the list. A caller that kept a copy of the pointer
    // still shares the same vector.
    controller_->restoreAvchd(folder, std::move(streamFiles));
}

void FileRescueControllerAdapter::getRestoreAvchdProgress(uint32_t& percent1, uint32_t& count, uint32_t& percent2)
{
    controller_->getRestoreAvchdProgress(percent1, count, percent2);
}

void FileRescueControllerAdapter::cancelRestoreAvchd() { controller_->cancelRestoreAvchd(); }

int64_t FileRescueControllerAdapter::getRescueTime(const std::string& drive)
{
    // count() drops the duration's type and with it the unit, so the caller has to know which unit
    // the number is in.
    return controller_->getRescueTime(drive).count();
}

void FileRescueControllerAdapter::releaseCard() { controller_->releaseCard(); }

std::vector<ModuleVersion> FileRescueControllerAdapter::getDLLVersionList()
{
    std::vector<ModuleVersion> modules;
    const std::vector<DLLVersionInfo>* list = controller_->getDLLVersionList();
    // No list from the controller gives an empty result, not an error.
    if (list == nullptr) {
        return modules;
    }
    for (const DLLVersionInfo& info : *list) {
        // Copies both texts into strings of their own, so the result does not point into the
        // controller's list.
        modules.push_back({std::string(boundedView(info.dllName)), std::string(boundedView(info.dllVersion))});
    }
    return modules;
}
