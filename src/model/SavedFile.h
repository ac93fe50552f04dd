#pragma once

class QSaveFile;

// Puts a file written aside into place only when every byte reached the
// disk: a short write (a full disk) discards it and gives false, leaving
// any earlier file of the name as it was.
bool CommitSavedFile(QSaveFile& file);
