// The demo database: a handful of concepts and loans that between them show
// every feature of the calculation.
#pragma once

#include <string>
#include <vector>

#include "loan.hpp"
#include "sqlite.hpp"
#include "store.hpp"

namespace kuvra::host::demo {

struct DemoLoan {
    Loan loan;
    std::vector<Payment> payments;
    std::string shows;  // what the loan shows, for the table
};

const std::vector<store::Concept>& concepts();
const std::vector<store::Setting>& settings();
const std::vector<DemoLoan>& loans();

// Writes the demo's concepts, settings, payments and loans.
void fill(Connection& db);

}  // namespace kuvra::host::demo
