-- The same UPDATE as annuity_update.sql, for PostgreSQL: every loan's
-- annuity installment from its own columns, computed by the server.
UPDATE MSP SET Cuota = round(Valor *
    CASE WHEN I = 0 THEN 1.0 / ((PLAZO - PER_GR_K) * 1.0 / AMORTIZACION)
         ELSE (I / 100.0 * AMORTIZACION / CASE CALENDAR WHEN 'J' THEN 365.0 ELSE 360.0 END)
              / (1.0 - power(1.0 + I / 100.0 * AMORTIZACION / CASE CALENDAR WHEN 'J' THEN 365.0 ELSE 360.0 END,
                             -((PLAZO - PER_GR_K) * 1.0 / AMORTIZACION)))
    END);
