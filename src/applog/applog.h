// Two logging channels: the process log (standard error, every component) and
// the levelled component log (standard output plus mavlet.log, rotated at 10 MiB).
#pragma once

#include <cstdint>
#include <string>

namespace mavlet::applog {

enum Level : int64_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Component log. Init opens <dir>/mavlet.log (append, 0600); an empty dir logs
// to standard output only.
void Init(const std::string& logDir, bool debug);
void Close();
// Path of the open log file, empty when none was opened.
std::string LogFilePath();

void Debugf(const char* component, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Infof(const char* component, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Warnf(const char* component, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Errorf(const char* component, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Overrides the rotation size (tests).
void SetMaxSizeForTesting(int64_t bytes);

// Process log: one line to standard error with the local date and time in
// front; with debug mode also the source file and line.
void SetProcessLogDebug(bool debug);
void processLog(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace mavlet::applog

// Writes one line to the process log.
#define LOGF(...) ::mavlet::applog::processLog(__FILE__, __LINE__, __VA_ARGS__)
