-- Fills a database made from the schema with :loans loans (the parameter
-- comes in from the sqlite3 shell's .parameter), in key order: a mix of
-- concepts (nominal and effective rates, equal split, payments not
-- searched, payments at face value, and one loan in a thousand with the
-- trace on), terms of 1 to 10 years, 30- and 90-day periods, grace periods,
-- both calendars, and for a quarter of the loans 1 to 5 scheduled payments,
-- the fifth with a blank mark (left out by the calculation).
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
BEGIN;
INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES
    ('PR01', 'CUOTAS', 'TASAS'),
    ('PR02', 'CUOTAS2', 'TASAS'),
    ('PR03', 'CUOTAS', 'TASAS3'),
    ('PR04', 'CUOTAS4', 'TASAS'),
    ('PR05', 'CUOTAS5', 'TASAS'),
    ('PRT1', 'CUOTAST', 'TASAS');
INSERT INTO SETTINGS (CONCEPT, KEY, VALUE) VALUES
    ('CUOTAS2', 'MSP:CuotaFija', 'S'),
    ('TASAS3', 'MSP:TipInt', 'A'),
    ('TASAS3', 'MSP:NPer', '4'),
    ('CUOTAS4', 'MSP:NoBusVlrFut', 'S'),
    ('CUOTAS5', 'MSP:VlrFutNor', 'S'),
    ('CUOTAST', 'MSP:Debug', '1');

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :loans)
INSERT INTO MSP (rowid, KEY_A, KEY_B, CMP_CODE, DATE, Valor, PLAZO, AMORTIZACION, I, Per_I, PER_GR_K, CALENDAR, Cuota)
SELECT i, printf('C%09d', i), 'L01',
       CASE WHEN i % 1000 = 999 THEN 'PRT1'
            ELSE CASE i % 10 WHEN 0 THEN 'PR01' WHEN 1 THEN 'PR01' WHEN 2 THEN 'PR01' WHEN 3 THEN 'PR01'
                             WHEN 4 THEN 'PR02' WHEN 5 THEN 'PR02' WHEN 6 THEN 'PR03' WHEN 7 THEN 'PR03'
                             WHEN 8 THEN 'PR04' ELSE 'PR05' END END,
       date('2020-01-01', '+' || (i % 1461) || ' days'),
       50000.0 + (i * 7919) % 2000000,
       CASE i % 5 WHEN 0 THEN 360 WHEN 1 THEN 720 WHEN 2 THEN 1080 WHEN 3 THEN 1800 ELSE 3600 END,
       CASE i % 3 WHEN 2 THEN 90 ELSE 30 END,
       6.0 + i % 25,
       CASE i % 3 WHEN 2 THEN 90 ELSE 30 END,
       CASE WHEN i % 7 = 0 THEN 60 ELSE 0 END,
       CASE WHEN i % 6 = 0 THEN 'J' ELSE '' END,
       NULL
FROM n;

WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 5)
INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK)
SELECT KEY_A, KEY_B, date(DATE, '+' || (90 * j) || ' days'), round(Valor / 10), CASE WHEN j = 5 THEN '' ELSE 'X' END
FROM MSP JOIN k ON j <= 1 + (rowid / 4) % 5
WHERE rowid % 4 = 0
ORDER BY KEY_A, KEY_B, j;
COMMIT;
PRAGMA journal_mode = WAL;
