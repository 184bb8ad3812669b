-- The embedded database of kuvra. Table and column names follow the record
-- fields they fill. CHECK constraints keep out what a record field could not
-- hold, so that nothing is silently cut or never matched: text lengths count
-- bytes (a field's size is in bytes), dates are real calendar dates in
-- 'YYYY-MM-DD' form (the '+0 days' makes date() roll 30 February over to
-- March, so that it no longer equals the stored text) in the years 1 to 9999
-- that a server's date column holds too (date() takes year 0 and years
-- before it, which the text comparison keeps out), and whole numbers fit in
-- 32 bits. A REAL column holds no NaN: SQLite stores a NaN as NULL, which
-- NOT NULL refuses; infinities are numbers and stay, as on a server.
PRAGMA application_id = 1263883858;  -- 'KUVR'
PRAGMA user_version = 1;  -- later versions: the steps of host/db/sqlite/schema_steps.cpp

-- Concept configurations, fetched by the code that a loan carries.
CREATE TABLE CMP (
    CODE   TEXT PRIMARY KEY CHECK (length(CAST(CODE AS BLOB)) <= 4),
    CPTO_K TEXT NOT NULL DEFAULT '' CHECK (length(CAST(CPTO_K AS BLOB)) <= 9),
    CPTO_I TEXT NOT NULL DEFAULT '' CHECK (length(CAST(CPTO_I AS BLOB)) <= 9)
) STRICT;

-- Per-concept settings. A setting that is not stored reads as "No".
CREATE TABLE SETTINGS (
    CONCEPT TEXT NOT NULL CHECK (length(CAST(CONCEPT AS BLOB)) <= 9),
    KEY     TEXT NOT NULL,
    VALUE   TEXT NOT NULL,
    PRIMARY KEY (CONCEPT, KEY)
) STRICT;

-- Scheduled payments of a loan, read in the order KEY_A, KEY_B, DATE, rowid.
CREATE TABLE LIB (
    KEY_A TEXT NOT NULL CHECK (length(CAST(KEY_A AS BLOB)) <= 20 AND rtrim(KEY_A, ' ') = KEY_A),
    KEY_B TEXT NOT NULL CHECK (length(CAST(KEY_B AS BLOB)) <= 12 AND rtrim(KEY_B, ' ') = KEY_B),
    DATE  TEXT NOT NULL CHECK (date(DATE, '+0 days') IS DATE AND DATE >= '0001-01-01'),
    Valor REAL NOT NULL,
    MARK  TEXT NOT NULL DEFAULT '' CHECK (length(CAST(MARK AS BLOB)) <= 13)
) STRICT;
CREATE INDEX LIB_LLAVE ON LIB (KEY_A, KEY_B, DATE);

-- The host's loans. The calculation never reads this table; the host program
-- fills each loan record from it and saves the installment into Cuota.
CREATE TABLE MSP (
    KEY_A        TEXT NOT NULL CHECK (length(CAST(KEY_A AS BLOB)) <= 20),
    KEY_B        TEXT NOT NULL CHECK (length(CAST(KEY_B AS BLOB)) <= 51),
    CMP_CODE     TEXT NOT NULL CHECK (length(CAST(CMP_CODE AS BLOB)) <= 4),
    DATE         TEXT NOT NULL CHECK (date(DATE, '+0 days') IS DATE AND DATE >= '0001-01-01'),
    Valor        REAL NOT NULL,
    PLAZO        INTEGER NOT NULL CHECK (PLAZO BETWEEN -2147483648 AND 2147483647),
    AMORTIZACION INTEGER NOT NULL CHECK (AMORTIZACION BETWEEN -2147483648 AND 2147483647),
    I            REAL NOT NULL,
    Per_I        INTEGER NOT NULL CHECK (Per_I BETWEEN -2147483648 AND 2147483647),
    PER_GR_K     INTEGER NOT NULL CHECK (PER_GR_K BETWEEN -2147483648 AND 2147483647),
    CALENDAR     TEXT NOT NULL DEFAULT '' CHECK (length(CAST(CALENDAR AS BLOB)) <= 14),
    Cuota        REAL,
    PRIMARY KEY (KEY_A, KEY_B)
) STRICT;
