#include "SavedFile.h"

#include <QSaveFile>

bool CommitSavedFile(QSaveFile& file)
{
  // What is still buffered goes out here; a commit alone would not notice
  // that it failed.
  if (!file.flush())
  {
    file.cancelWriting();
    file.commit();
    return false;
  }
  return file.commit();
}
