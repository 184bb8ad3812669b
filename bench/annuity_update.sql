-- The database doing the arithmetic itself: every loan's annuity
-- installment from its own columns in one UPDATE, with SQLite's math
-- functions. The period rate is the yearly percentage over the installment
-- period's share of a 360-day year (365 with the calendar "J"), the count
-- of installments the term after grace over the period; settings and
-- scheduled payments are left aside.
UPDATE MSP SET Cuota = round(Valor *
    CASE WHEN I = 0 THEN 1.0 / ((PLAZO - PER_GR_K) * 1.0 / AMORTIZACION)
         ELSE (I / 100.0 * AMORTIZACION / CASE CALENDAR WHEN 'J' THEN 365.0 ELSE 360.0 END)
              / (1.0 - pow(1.0 + I / 100.0 * AMORTIZACION / CASE CALENDAR WHEN 'J' THEN 365.0 ELSE 360.0 END,
                           -((PLAZO - PER_GR_K) * 1.0 / AMORTIZACION)))
    END);
