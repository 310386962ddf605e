/*
 * Captures the log lines of the module cores for the duration of a test. Each capture starts
 * with every rate-limited call site's budget whole, so what a test sees does not depend on
 * the lines earlier tests of the process printed.
 */
#pragma once

#include <string>
#include <vector>

#include "km_env_user.h"

class LogCapture {
    public:
	LogCapture()
	{
		KmEnvUser_ResetLogRateLimits();
		KmEnvUser_SetLogSink(&LogCapture::Sink, this);
	}
	~LogCapture()
	{
		KmEnvUser_SetLogSink(nullptr, nullptr);
	}
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<std::string> Lines;

    private:
	static void Sink(int, const char *line, void *context)
	{
		static_cast<LogCapture *>(context)->Lines.emplace_back(line);
	}
};
