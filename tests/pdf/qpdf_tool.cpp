/*
 * Runs qpdf's command line inside the test process through QPDFJob. Its info, warning and error
 * messages, and the text of any thrown exception, all go into one output string, which is returned
 * with an exit status.
 */
#include "qpdf_tool.hpp"

#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>

#include <exception>
#include <memory>

namespace agente::testing::pdf {

agente::testing::CommandResult run_qpdf(const std::vector<std::string>& arguments) {
    agente::testing::CommandResult result;
    std::vector<const char*> argv{"qpdf"};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    // QPDFJob reads argv up to this null entry; the pointers come from `arguments`, which outlives
    // the job.
    argv.push_back(nullptr);
    auto output = std::make_shared<Pl_String>("qpdf output", nullptr, result.output);
    auto logger = QPDFLogger::create();
    logger->setInfo(output);
    logger->setWarn(output);
    logger->setError(output);
    QPDFJob job;
    job.setLogger(logger);
    try {
        job.initializeFromArgv(argv.data());
        job.run();
        result.status = job.getExitCode();
    } catch (const std::exception& e) {
        // A thrown exception, such as one from a bad option, is turned into qpdf's error exit
        // code, with its message appended after any messages already logged.
        result.output += e.what();
        result.status = QPDFJob::EXIT_ERROR;
    }
    return result;
}

}  // namespace agente::testing::pdf
