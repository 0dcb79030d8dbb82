"""The risk plug-in's credential map, the platform client and the model check."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from zentrix_ai.client import APIClient as ZaiAPIClient
from zentrix_gov.config.model_risk_configuration import (
    ModelRiskConfiguration,
    ZnGCConfiguration,
    ZnGCCredentials,
)
from zentrix_gov.entities.credentials import Credentials, ZnAICredentials
from zentrix_gov.entities.enums import ModelProviderType
from zentrix_gov.entities.errors import UnsupportedModelIdError
from zentrix_gov.entities.foundation_model import (
    CustomFoundationModel,
    ModelProvider,
    ZnAIFoundationModel,
)
from zentrix_gov.evaluators.impl import riskgauge

US_SOUTH_ZNG = "https://zng.us-south.cloud.example"
US_SOUTH_ML = riskgauge.EVS_REGIONMAP[US_SOUTH_ZNG].mlp_url


class RecordingManager:
    """A catalogue that offers ``offered`` and records how it was asked."""

    offered = ["a", "b"]
    calls: list = []

    def __init__(self, client):
        self.client = client

    def get_model_specs(self, **kwargs):
        RecordingManager.calls.append(kwargs)
        if "model_id" in kwargs:
            return {"model_id": kwargs["model_id"]} if kwargs["model_id"] in self.offered else None
        return {"resources": [{"model_id": name} for name in self.offered]}


@pytest.fixture
def manager(monkeypatch):
    RecordingManager.calls = []
    monkeypatch.setattr(riskgauge, "FoundationModelsManager", RecordingManager)
    return RecordingManager


def platform_config(provider_credentials=None, model_id="a"):
    model = ZnAIFoundationModel(
        model_id=model_id,
        project_id="proj",
        provider=ModelProvider(type=ModelProviderType.ZNAI, credentials=provider_credentials),
    )
    return ModelRiskConfiguration(model_details=model)


def custom_config(gc=None):
    return ModelRiskConfiguration(
        model_details=CustomFoundationModel(scoring_fn=len), zn_gc_configuration=gc
    )


def cloud_credentials(**fields):
    return Credentials(url=US_SOUTH_ZNG, api_key="cloud-key", **fields)


def test_platform_model_with_self_hosted_provider_credentials(manager):
    provider = ZnAICredentials(
        url="https://ml.onprem.example", version="5.0", username="ann", api_key="opk-key"
    )
    system, scoring = riskgauge.build_system_credentials(
        platform_config(provider), cloud_credentials()
    )
    assert system == {
        "zentrix_ai_project_id": "proj",
        "zentrix_ai_model_id": "a",
        "zentrix_ai_endpoint_url": "https://ml.onprem.example",
        "zentrix_ai_opk_username": "ann",
        "zentrix_ai_opk_apikey": "opk-key",
    }
    assert scoring is None
    assert manager.calls == [{"model_id": "a"}]


def test_platform_model_with_cloud_provider_credentials(manager):
    provider = ZnAICredentials(url="https://eu-de.ml.cloud.example", api_key="provider-key")
    system, _ = riskgauge.build_system_credentials(platform_config(provider), cloud_credentials())
    assert system["zentrix_ai_endpoint_url"] == "https://eu-de.ml.cloud.example"
    assert system["zentrix_ai_cloud_apikey"] == "provider-key"
    assert "zentrix_ai_opk_apikey" not in system


def test_platform_model_on_cloud_sdk_credentials_uses_the_region_ml_service(manager):
    system, _ = riskgauge.build_system_credentials(platform_config(), cloud_credentials())
    assert list(system) == [
        "zentrix_ai_project_id",
        "zentrix_ai_model_id",
        "zentrix_ai_cloud_apikey",
        "zentrix_ai_endpoint_url",
    ]
    assert system["zentrix_ai_endpoint_url"] == US_SOUTH_ML
    assert system["zentrix_ai_cloud_apikey"] == "cloud-key"


def test_platform_model_on_self_hosted_sdk_credentials(manager):
    credentials = Credentials(
        url="https://cpd.example", version="5.0", username="bob", api_key="k", password="p"
    )
    system, _ = riskgauge.build_system_credentials(platform_config(), credentials)
    assert system["zentrix_ai_endpoint_url"] == "https://cpd.example"
    assert (system["zentrix_ai_opk_username"], system["zentrix_ai_opk_apikey"]) == ("bob", "k")
    assert "zentrix_ai_cloud_apikey" not in system


def test_custom_model_without_governance_connection(manager):
    system, scoring = riskgauge.build_system_credentials(custom_config(), cloud_credentials())
    assert system == {} and scoring is len
    assert manager.calls == []  # no platform is asked about a custom model


def gc_config(url):
    return ZnGCConfiguration(
        credentials=ZnGCCredentials(url=url, username="u", password="pw", api_key="gk"),
        model_id="gc-model",
    )


def test_custom_model_on_a_governance_connected_platform():
    system, _ = riskgauge.build_system_credentials(
        custom_config(gc_config("https://gc.example")), None
    )
    assert system == {
        "op_url": "https://gc.example",
        "op_username": "u",
        "op_password": "pw",
        "op_model_id": "gc-model",
        "op_apikey": "gk",
    }


@pytest.mark.parametrize(
    ("url", "host"),
    [
        ("https://opk.example:8443/ml/v1?x=1", "opk.example:8443"),
        ("https://cpd-opk.example/path", "cpd-opk.example"),
        ("https://user:secret@opk.example:9000/", "opk.example:9000"),
    ],
)
def test_self_hosted_governance_connection_adds_host_and_key(url, host):
    system, _ = riskgauge.build_system_credentials(custom_config(gc_config(url)), None)
    assert system["op_opk_host"] == host
    assert system["op_opk_apikey"] == "gk"


def test_governance_connection_without_url_has_no_self_hosted_keys():
    system, _ = riskgauge.build_system_credentials(custom_config(gc_config(None)), None)
    assert system["op_url"] is None
    assert "op_opk_host" not in system


def test_other_model_kinds_leave_the_map_empty():
    configuration = SimpleNamespace(model_details=object(), zn_gc_configuration=None)
    assert riskgauge.build_system_credentials(configuration, None) == ({}, None)


def test_unavailable_model_lists_the_available_ones(manager):
    with pytest.raises(ValueError) as caught:
        riskgauge.build_system_credentials(platform_config(model_id="zz"), cloud_credentials())
    assert str(caught.value) == (
        "The Model ID provided is not supported for your environment. Here is a list of the "
        "available models: ['a', 'b']"
    )
    assert manager.calls == [{"model_id": "zz"}, {"get_all": True}]
    # A ValueError of its own type, carrying the requested and the available ids.
    assert isinstance(caught.value, UnsupportedModelIdError)
    assert (caught.value.model_id, caught.value.available) == ("zz", ["a", "b"])


def test_listing_without_resources_is_a_key_error(monkeypatch):
    class Empty(RecordingManager):
        def get_model_specs(self, **kwargs):
            return {} if "model_id" in kwargs else {"total_count": 0}

    monkeypatch.setattr(riskgauge, "FoundationModelsManager", Empty)
    with pytest.raises(KeyError, match="resources"):
        riskgauge.check_if_model_id_is_valid("x", object())


def test_cloud_platform_client_points_at_the_region_ml_service():
    client = riskgauge.get_zai_credentials(cloud_credentials(username="ann"))
    assert isinstance(client, ZaiAPIClient)
    assert client.credentials.url == US_SOUTH_ML
    assert client.credentials.api_key == "cloud-key"
    assert client.credentials.username == "ann"
    assert client.credentials.instance_id is None


def test_self_hosted_platform_client_is_marked_and_keeps_its_url():
    credentials = Credentials(url="https://cpd.example", version="5.0", api_key="k")
    client = riskgauge.get_zai_credentials(credentials)
    assert client.credentials.instance_id == "kelvara"
    assert client.credentials.url == "https://cpd.example"
    assert client.credentials.version == "5.0"


def test_platform_credentials_copy_only_the_constructor_parameters(monkeypatch):
    seen = {}

    class Narrow:
        def __init__(self, url=None, api_key=None, *extra, instance_id=None, **more):
            seen.update(url=url, api_key=api_key, instance_id=instance_id, more=more)

    monkeypatch.setattr(riskgauge, "ZaiCredentials", Narrow)
    monkeypatch.setattr(riskgauge, "ZaiAPIClient", lambda credentials: ("client", credentials))
    source = SimpleNamespace(
        url="https://cpd.example", api_key="k", version="1", username="u", more="x", extra="y"
    )
    kind, built = riskgauge.get_zai_credentials(source)
    assert kind == "client" and isinstance(built, Narrow)
    assert seen == {
        "url": "https://cpd.example",
        "api_key": "k",
        "instance_id": "kelvara",
        "more": {},
    }


def test_unknown_governance_url_fails_before_the_model_check(manager):
    credentials = Credentials(url=US_SOUTH_ZNG + "/", api_key="k")
    with pytest.raises(AttributeError, match="No machine-learning service is known"):
        riskgauge.build_system_credentials(platform_config(), credentials)
    assert manager.calls == []
