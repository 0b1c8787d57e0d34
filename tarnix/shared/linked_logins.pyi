"""集成账号远端获取与客户端解密。"""

from tarnix.auth import AuthClient
from tarnix.shared.exceptions import RemoteError

ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY: str
DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY: str

class IntegrationAccountError(RemoteError):
    """集成账号接口错误。"""

    code: str

class IntegrationAccountHttpError(IntegrationAccountError):
    """集成账号 HTTP 错误。"""

    status_code: int
    def __init__(self, status_code: int, message: str) -> None: ...

class IntegrationAccountBusinessError(IntegrationAccountError):
    """集成账号业务错误。"""

    business_code: int | str
    def __init__(self, business_code: int | str, message: str) -> None: ...

class IntegrationAccountBadJsonError(IntegrationAccountError):
    """集成账号响应结构错误。"""

class IntegrationAccountRecord:
    """单个集成账号。"""

    @property
    def name(self) -> str: ...
    @property
    def username(self) -> str: ...
    @property
    def password(self) -> str: ...
    def __init__(self, name: str, username: str, password: str) -> None: ...

class IntegrationAccountBundle:
    """平台账号集合。"""

    @property
    def platform(self) -> str: ...
    @property
    def default_account(self) -> str | None: ...
    @property
    def accounts(self) -> tuple[IntegrationAccountRecord, ...]: ...
    def __init__(
        self, platform: str, default_account: str | None, accounts: tuple[IntegrationAccountRecord, ...]
    ) -> None: ...

def decrypt_integration_account_value(encrypted_b64: str, raw_key: str) -> str:
    """解密集成账号字段。"""

class IntegrationAccountClient:
    """统一拉取并解密各平台集成账号。"""

    auth_client: AuthClient
    jwt: str | None
    session_id: str | None
    encrypt_key: str
    ops_system_url: str
    def __init__(
        self,
        auth_client: AuthClient | None = None,
        jwt: str | None = None,
        session_id: str | None = None,
        encrypt_key: str | None = None,
    ) -> None: ...
    def _get_auth(self, alias: str = "ops") -> tuple[dict[str, str], dict[str, str]]: ...
    def get_accounts(self, platform: str) -> IntegrationAccountBundle:
        """拉取指定平台账号并解密。"""
